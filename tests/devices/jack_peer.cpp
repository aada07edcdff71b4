// JACK clients of their own beside a test, each in a process of its own, as other programs'
// clients are beside the app's: whatever happens in one (the server going away included) is
// said in its lines and can't take the test's process down, and libjack's table of the clients
// of a process (each client's notification thread updates it) holds the test's own clients only.
//
//   devices_jack_peer churn         other clients coming and going: one after another a client
//                                   opens, takes a port and closes; a line "churned <n>" every
//                                   100 rounds
//   devices_jack_peer sink NAME     a client NAME with an input "in": a line "got <hex bytes>"
//                                   for each message that reaches it
//   devices_jack_peer source NAME   a client NAME with an output "out" that sends nothing
//
// Each says "ready" once its client is active (the churn: once it has started) and ends on
// SIGTERM. The churn never has more than one client at a time, never activates one, and makes
// no connections: at this rate each of those wedged jackd 1.9.21 or libjack now and then (two
// long-lived clients beside it in its process deadlocked it in jack_client_close; patching them
// together and apart every round stood the server's graph still; clients activated, as this
// case once churned them inside the test's own process, stood it still about one run in 300).
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> stop{false}, gone{false};
// Posted by the sink's cycles that heard something, by the server going and by SIGTERM.
sem_t heard;

void on_term(int) {
  stop = true;
  sem_post(&heard);
}
// libjack stops its threads with an asynchronous cancel (a client's close); one that lands
// inside a print would leave standard error's lock held for good. What runs on them here holds
// cancelling off, and a cancel that came meanwhile is taken on the way back into the library.
template <class F>
void uncancelled(F&& f) {
  int was = 0;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &was);
  f();
  pthread_setcancelstate(was, nullptr);
}
void on_shutdown(jack_status_t, const char* reason, void*) {
  uncancelled([&] {
    gone = true;
    sem_post(&heard);
    std::fprintf(stderr, "[peer] the server closed a client: %s\n", reason ? reason : "no reason given");
  });
}
void quiet(const char* m) {
  uncancelled([&] {
    if (std::strncmp(m, "Cannot lock down", 16) != 0) std::fprintf(stderr, "[peer] %s\n", m);
  });
}
void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

int churn() {
  say("ready");
  for (unsigned long n = 1; !stop.load(); ++n) {
    jack_status_t status{};
    jack_client_t* c = jack_client_open(("Churn " + std::to_string(n % 3)).c_str(), JackNoStartServer, &status);
    if (!c) {
      if (stop.load()) break;
      // A server that answered but made no client (jackd gives up on a new client when its
      // driver hasn't run for 5 s, as when the machine stood still) is asked again; one that
      // isn't there ends the churn.
      if (!(status & JackServerFailed)) {
        std::fprintf(stderr, "[peer] the server made no client (status 0x%x) in round %lu; asking again\n",
                     static_cast<unsigned>(status), n);
        continue;
      }
      std::fprintf(stderr, "[peer] no JACK server after %lu rounds (status 0x%x)\n", n - 1, static_cast<unsigned>(status));
      return 3;
    }
    jack_on_info_shutdown(c, &on_shutdown, nullptr);
    if (!gone.load()) jack_port_register(c, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_client_close(c);
    if (gone.load()) {
      std::fprintf(stderr, "[peer] the server went away after %lu rounds\n", n);
      return 3;
    }
    if (n % 100 == 0) say(("churned " + std::to_string(n)).c_str());
  }
  return 0;
}

// What the sink's process callback heard, a length then the bytes, for the main thread to say.
struct Sink {
  jack_port_t* port = nullptr;
  jack_ringbuffer_t* ring = nullptr;
  std::atomic<bool> overflow{false};
};

// A source's cycle: an empty buffer (an output's buffer holds the last cycle's events until cleared).
int quiet_cycle(jack_nframes_t frames, void* self) {
  jack_midi_clear_buffer(jack_port_get_buffer(static_cast<Sink*>(self)->port, frames));
  return 0;
}

int cycle(jack_nframes_t frames, void* self) {
  auto* s = static_cast<Sink*>(self);
  void* buffer = jack_port_get_buffer(s->port, frames);
  for (jack_nframes_t i = 0, n = jack_midi_get_event_count(buffer); i < n; ++i) {
    jack_midi_event_t e;
    if (jack_midi_event_get(&e, buffer, i) != 0) continue;
    std::uint32_t size = static_cast<std::uint32_t>(e.size);
    if (jack_ringbuffer_write_space(s->ring) < sizeof size + size) {
      s->overflow = true;
      continue;
    }
    jack_ringbuffer_write(s->ring, reinterpret_cast<const char*>(&size), sizeof size);
    jack_ringbuffer_write(s->ring, reinterpret_cast<const char*>(e.buffer), size);
    sem_post(&heard);
  }
  return 0;
}

int peer(const char* mode, const char* name) {
  const bool sink = std::strcmp(mode, "sink") == 0;
  jack_client_t* c = jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), nullptr);
  if (!c) {
    std::fprintf(stderr, "[peer] no JACK client \"%s\"\n", name);
    return 2;
  }
  jack_on_info_shutdown(c, &on_shutdown, nullptr);
  Sink s;
  s.ring = jack_ringbuffer_create(1u << 20);
  s.port = jack_port_register(c, sink ? "in" : "out", JACK_DEFAULT_MIDI_TYPE, sink ? JackPortIsInput : JackPortIsOutput, 0);
  if (!s.port || jack_set_process_callback(c, sink ? &cycle : &quiet_cycle, &s) != 0 || jack_activate(c) != 0) {
    std::fprintf(stderr, "[peer] JACK would not start \"%s\"\n", name);
    return 2;
  }
  say("ready");
  int code = 0;
  while (!stop.load()) {
    if (gone.load()) {
      code = 3;
      break;
    }
    std::uint32_t size = 0;
    if (jack_ringbuffer_read_space(s.ring) < sizeof size) {
      sem_wait(&heard);
      continue;
    }
    jack_ringbuffer_peek(s.ring, reinterpret_cast<char*>(&size), sizeof size);
    if (jack_ringbuffer_read_space(s.ring) < sizeof size + size) continue;
    jack_ringbuffer_read_advance(s.ring, sizeof size);
    std::string line = "got";
    for (std::uint32_t i = 0; i < size; ++i) {
      unsigned char b = 0;
      jack_ringbuffer_read(s.ring, reinterpret_cast<char*>(&b), 1);
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", b);
      line += hex;
    }
    say(line.c_str());
  }
  if (s.overflow.load()) std::fprintf(stderr, "[peer] \"%s\" heard more than it could keep\n", name);
  jack_client_close(c);
  return s.overflow.load() ? 3 : code;
}

}  // namespace

int main(int argc, char** argv) {
  sem_init(&heard, 0, 0);
  // The library's calls go on through the signal (a read it interrupted would fail the round).
  struct sigaction sa {};
  sa.sa_handler = &on_term;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  jack_set_error_function(&quiet);
  jack_set_info_function([](const char*) {});
  if (argc == 2 && std::strcmp(argv[1], "churn") == 0) return churn();
  if (argc == 3 && (std::strcmp(argv[1], "sink") == 0 || std::strcmp(argv[1], "source") == 0)) return peer(argv[1], argv[2]);
  std::fprintf(stderr, "usage: %s churn | sink NAME | source NAME\n", argv[0]);
  return 2;
}
