#!/usr/bin/python3
"""Announces light services over multicast DNS on the loopback interface, as the lights do.

Arguments: one JSON array of {"type", "name", "address", "port"}. Prints "ready" once every
service is registered and keeps them announced until standard input closes.
"""
import json
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf

services = json.loads(sys.argv[1])
zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
infos = []
for i, s in enumerate(services):
    info = ServiceInfo(
        s["type"],
        s["name"] + "." + s["type"],
        addresses=[socket.inet_aton(s["address"])],
        port=s["port"],
        server="light-%d.local." % i,
    )
    zc.register_service(info, allow_name_change=False)
    infos.append(info)
print("ready", flush=True)
sys.stdin.read()
for info in infos:
    zc.unregister_service(info)
zc.close()
