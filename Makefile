# The two commands of the README: `make run` and `make test`. Both install what is missing.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps test-deps web build run test bench sanitize package clean

all: build

deps:
	@tools/deps/install.sh build-packages.txt
	@tools/deps/check-node.sh

test-deps: deps
	@tools/deps/install.sh test-packages.txt

# The pages, when they exist, are built before the program (they are compiled into it), and
# only when one of their sources is newer than the last build, so that an unchanged tree
# embeds nothing again.
ifneq ($(wildcard web/package.json),)
WEB_SOURCES := $(shell find web -path web/node_modules -prune -o -path web/dist -prune -o -type f -print)

web/node_modules/.package-lock.json: web/package-lock.json
	cd web && npm ci --no-audit --no-fund --loglevel=error
	@touch $@

web/dist/index.html: web/node_modules/.package-lock.json $(WEB_SOURCES)
	cd web && npm run --silent build
	@touch $@

web: deps web/dist/index.html
else
web: deps
endif

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps web $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Only the program and what it starts (the headless runner, the cloud stand-in): no tests.
run: deps web $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target tessoray-start
	@tools/run-app.sh $(BUILD)

# The pages' tests run first so that CTest's summary is the run's closing line. The real-OBS
# tests read OBS's truth with obs-websocket-js, from the OBS bench's lockfile.
test: test-deps web $(BUILD)/build.ninja
	@if [ ! -d bench/obs_websocket_js/node_modules ] || [ bench/obs_websocket_js/package-lock.json -nt bench/obs_websocket_js/node_modules/.package-lock.json ]; then \
	  (cd bench/obs_websocket_js && npm ci --no-audit --no-fund --loglevel=error); fi
	cmake --build $(BUILD) -j $(JOBS)
	@if [ -f web/package.json ]; then (cd web && npm test --silent); fi
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The pages are built first: the whole-program bench runs the program with them. The chat
# bench's peer, youtubei.js, the OBS volume bench's, obs-websocket-js, and the tips bench's Socket.IO
# server and client come from their own lockfiles.
bench: test-deps web
	@tools/deps/install.sh bench-packages.txt
	@if [ ! -d bench/live_youtubei/node_modules ] || [ bench/live_youtubei/package-lock.json -nt bench/live_youtubei/node_modules/.package-lock.json ]; then \
	  (cd bench/live_youtubei && npm ci --no-audit --no-fund --loglevel=error); fi
	@if [ ! -d bench/obs_websocket_js/node_modules ] || [ bench/obs_websocket_js/package-lock.json -nt bench/obs_websocket_js/node_modules/.package-lock.json ]; then \
	  (cd bench/obs_websocket_js && npm ci --no-audit --no-fund --loglevel=error); fi
	@if [ ! -d tests/fakes/tips/js/node_modules ] || [ tests/fakes/tips/js/package-lock.json -nt tests/fakes/tips/js/node_modules/.package-lock.json ]; then \
	  (cd tests/fakes/tips/js && npm ci --no-audit --no-fund --loglevel=error); fi
	cmake -S . -B $(BUILD)-bench -G Ninja -DTESSORAY_BENCH=ON -DTESSORAY_TESTS=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)-bench -j $(JOBS)
	@tools/run-bench.sh $(BUILD)-bench

# AddressSanitizer and UndefinedBehaviorSanitizer over the plugin fixture tests and the fuzz
# targets, and ThreadSanitizer over the threaded parts' tests (in $(BUILD)-sanitize-thread), for
# SANITIZE_SECONDS of runs in all (the builds are not counted; not part of `make test`). One
# build folder at a time, each removed when its step ends (SANITIZE_KEEP=1 keeps them). On a
# shared machine: make sanitize JOBS=6 LINK_JOBS=2 (each sanitized link holds over a gigabyte).
SANITIZE_SECONDS ?= 600
LINK_JOBS ?=
sanitize: test-deps
	@LINK_JOBS=$(LINK_JOBS) tools/sanitize.sh $(BUILD)-sanitize $(SANITIZE_SECONDS) $(JOBS)

# A release: the program built with the public key its updates are checked with, packed as
# the archive the updater installs and signed with the matching secret key, which is given by
# its path and never kept in the tree:
#   make package MINISIGN_KEY=/path/to/minisign.key [MINISIGN_PUBKEY=/path/to/minisign.pub]
# The public key defaults to the secret key's path with .pub for .key. The archive and its
# .minisig go to PACKAGE_OUT.
MINISIGN_KEY ?=
MINISIGN_PUBKEY ?= $(patsubst %.key,%.pub,$(MINISIGN_KEY))
PACKAGE_OUT ?= $(BUILD)-package/out
# PACKAGE_PROGRAM=/path packs a program already built with the key instead of building one (the
# release test packs its stand-in program this way); the script still requires it to carry the key.
PACKAGE_PROGRAM ?=
package: $(if $(PACKAGE_PROGRAM),,deps web)
	@if [ -z "$(MINISIGN_KEY)" ]; then echo "make package needs MINISIGN_KEY=/path/to/the/secret.key" >&2; exit 2; fi
	@if [ -z "$(PACKAGE_PROGRAM)" ]; then \
	  tools/deps/install.sh release-packages.txt && \
	  cmake -S . -B $(BUILD)-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSORAY_TESTS=OFF \
	    -DTESSORAY_UPDATE_PUBKEY="$(abspath $(MINISIGN_PUBKEY))" $(CMAKE_FLAGS) && \
	  cmake --build $(BUILD)-package -j $(JOBS) --target tessoray; fi
	tools/package/make-package.sh --program $(or $(PACKAGE_PROGRAM),$(BUILD)-package/src/tessoray) \
	  --key "$(MINISIGN_KEY)" --pubkey "$(MINISIGN_PUBKEY)" --out $(PACKAGE_OUT)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-sanitize $(BUILD)-sanitize-thread $(BUILD)-package
