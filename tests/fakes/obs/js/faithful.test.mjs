// The fake obs-websocket 5 server driven by the official JavaScript client: if this
// client accepts it, the C++ client's tests run against a server a real client accepts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
// The JSON flavour: the fake, like the app, speaks obswebsocket.json only.
import OBSWebSocket, { EventSubscription } from 'obs-websocket-js/json';

async function startServer(args = []) {
  const proc = spawn(process.env.FAKE_OBS_SERVER, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: proc.stdout });
  const port = await new Promise((resolve, reject) => {
    proc.on('error', reject);
    lines.on('line', (l) => {
      const m = /^PORT (\d+)$/.exec(l);
      if (m) resolve(Number(m[1]));
    });
  });
  return { url: `ws://127.0.0.1:${port}`, stop: () => proc.stdin.end() };
}

test('identifies without a password, answers requests and batches, sends subscribed events', async () => {
  const server = await startServer();
  const obs = new OBSWebSocket();
  try {
    const hello = await obs.connect(server.url, undefined, { rpcVersion: 1, eventSubscriptions: EventSubscription.All });
    assert.equal(hello.negotiatedRpcVersion, 1);
    assert.equal(typeof hello.obsWebSocketVersion, 'string');

    const list = await obs.call('GetSceneList');
    assert.equal(list.currentProgramSceneName, 'Main Scene');
    assert.deepEqual(list.scenes.map((s) => s.sceneName).sort(), ['BRB', 'Main Scene']);

    const changed = new Promise((resolve) => obs.once('CurrentProgramSceneChanged', resolve));
    await obs.call('SetCurrentProgramScene', { sceneName: 'BRB' });
    assert.equal((await changed).sceneName, 'BRB');

    await assert.rejects(obs.call('SetCurrentProgramScene', { sceneName: 'Nope' }), (e) => e.code === 600);
    await assert.rejects(obs.call('NotARequest'), (e) => e.code === 204);

    const batch = await obs.callBatch([{ requestType: 'GetVersion' }, { requestType: 'GetInputMute', requestData: { inputName: 'Mic/Aux' } }]);
    assert.equal(batch.length, 2);
    assert.equal(batch[0].requestStatus.result, true);
    assert.equal(batch[1].responseData.inputMuted, false);

    await obs.reidentify({ eventSubscriptions: EventSubscription.General });
    // Scene events are no longer subscribed: a switch sends none.
    let late = false;
    obs.once('CurrentProgramSceneChanged', () => { late = true; });
    await obs.call('SetCurrentProgramScene', { sceneName: 'Main Scene' });
    await obs.call('GetVersion');
    assert.equal(late, false);

    // The same round trip the C++ bench measures, for comparison (reported, not asserted).
    const n = 500;
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < n; i++) await obs.call('SetCurrentProgramScene', { sceneName: i % 2 ? 'BRB' : 'Main Scene' });
    const us = Number(process.hrtime.bigint() - t0) / 1000 / n;
    console.log(`obs-websocket-js SetCurrentProgramScene round trip: ${us.toFixed(1)} us`);
  } finally {
    await obs.disconnect();
    server.stop();
  }
});

test('authenticates with the right password and closes with 4009 on a wrong one', async () => {
  const server = await startServer(['--password', 'hunter2']);
  try {
    const good = new OBSWebSocket();
    await good.connect(server.url, 'hunter2');
    assert.equal((await good.call('GetVersion')).obsVersion.length > 0, true);
    await good.disconnect();

    const bad = new OBSWebSocket();
    await assert.rejects(bad.connect(server.url, 'wrong'), (e) => e.code === 4009);
  } finally {
    server.stop();
  }
});
