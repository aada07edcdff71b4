/*
 * Speaks the server side of the obs-websocket protocol on one WebSocket route, backed by a small
 * model of scenes, inputs, scene items, outputs and settings. Each connection runs a coroutine
 * that sends the greeting, checks the client's Identify and then passes requests to
 * State::handle(), whose answers go back at once unless the test holds, delays or defers that
 * request type. State is shared by the server thread and the test thread under State::mu. handle()
 * and the functions ending in _locked expect the caller to hold it, and it is not held across a
 * co_await.
 */
#include "fake_obs.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <cmath>
#include <algorithm>
#include <set>

namespace tessoray::fakes {
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Standard base64 with padding: three bytes become four characters of six bits each. The single
// byte 0x4D gives "TQ==".
std::string b64(const unsigned char* p, std::size_t n) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    // Bytes past the end count as zero here; the two tests below turn the characters they would
    // have made into '='.
    unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < n ? t[(v >> 6) & 63] : '=';
    out += i + 2 < n ? t[v & 63] : '=';
  }
  return out;
}
// Encodes the raw 32-byte digest, not its hex form, which gives 44 characters ending in one '='.
std::string sha_b64(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return b64(d, sizeof d);
}
std::string random_b64() {
  unsigned char r[32];
  RAND_bytes(r, sizeof r);
  return b64(r, sizeof r);
}

// Intent bits, compared with a client's subscription mask: an event goes out when the two share a
// bit.
constexpr std::uint64_t kScenes = 4, kInputs = 8;
// Used when Identify carries no numeric eventSubscriptions. It covers bits 0 to 10, so both
// intents above are included.
constexpr std::uint64_t kDefaultSubs = 0x7ff;  // "All" without the high-volume events

// The envelope of every message sent: the operation number in "op" and its content in "d".
std::string frame(int op, json::object d) {
  json::object f;
  f["op"] = op;
  f["d"] = std::move(d);
  return json::serialize(f);
}

}  // namespace

// Held by a shared_ptr, because a connection's coroutine keeps it alive for as long as it runs.
struct FakeObs::State {
  // Not recursive: code that holds it must not call FakeObs's public methods that lock it.
  mutable std::mutex mu;
  std::optional<std::string> password;
  // When false, a new connection is accepted but gets no greeting, as from a server that hangs.
  bool send_hello = true;
  // When false, an Identify that passes its checks gets no reply and the session stays
  // unidentified.
  bool identify_reply = true;
  std::vector<std::string> scenes = {"Main", "BRB"};  // display order (top first)
  std::string current = "Main";
  std::vector<Input> inputs;
  // From a slot such as "desktop1" or "mic1" to the name of the input in it.
  std::map<std::string, std::string> special;
  Output stream, record;
  std::string screenshot = "data:image/jpg;base64,/9j/4AAQSkZJRgABAQ==";
  // Forced refusals and canned answers by request type. handle() looks at these before the model,
  // refusals first.
  std::map<std::string, Failure> failures;
  std::map<std::string, json::value> answers;
  // Each list runs from the bottom item to the top one.
  std::map<std::string, std::vector<SceneItem>> items;  // by scene
  // Inputs asked to be removed while only scenes off air showed them: as OBS 29, each stays
  // (listed, answering, its name taken, its items in place) until a scene showing it is shown.
  std::set<std::string> removing;
  bool replay_active = false;
  // Request types that are recorded but neither run nor answered.
  std::set<std::string> held;
  // Request types that run at once but whose answers wait in `parked` for release().
  std::set<std::string> delayed;
  // Finished response frames with the session each belongs to, oldest first. The weak pointer lets
  // a session that has ended go.
  std::vector<std::pair<std::weak_ptr<WsSession>, std::string>> parked;
  // Request types that wait in `unrun` and change nothing until run_deferred().
  std::set<std::string> deferred;
  // These keys are also the only ones SetVideoSettings will change.
  json::object video{{"baseWidth", 1920}, {"baseHeight", 1080}, {"outputWidth", 1280}, {"outputHeight", 720},
                     {"fpsNumerator", 30}, {"fpsDenominator", 1}};
  // Profile parameters under "category/name", with values kept as strings, numbers included.
  std::map<std::string, std::string> profile{{"Output/Mode", "Simple"}, {"SimpleOutput/VBitrate", "2500"},
                                             {"SimpleOutput/ABitrate", "160"}, {"SimpleOutput/Preset", "veryfast"}};
  // A deferred request with all that is needed to run and answer it later.
  struct Unrun {
    std::weak_ptr<WsSession> ws;
    std::string type, id;
    json::object data;
  };
  std::vector<Unrun> unrun;
  std::vector<Received> received;
  std::vector<json::object> identifies, reidentifies;

  // One connection. `ex` is the executor its coroutine runs on, so that another thread can start
  // work for this session there.
  struct Session {
    std::weak_ptr<WsSession> ws;
    asio::any_io_executor ex;
    bool identified = false;
    std::uint64_t subs = 0;
  };
  // In the order the connections were accepted, which subscriptions() relies on to find the
  // newest.
  std::vector<std::shared_ptr<Session>> sessions;

  // Sends an event to every identified session subscribed to its intent. Caller holds mu.
  void emit_locked(const std::string& type, const json::value& data, std::uint64_t intent) {
    // With intent 4, a session with mask 0x7ff gets the event and one with mask 8 does not. Null
    // data leaves "eventData" out altogether. send() only queues the text, so calling it under the
    // lock does not wait for the network.
    json::object d;
    d["eventType"] = type;
    d["eventIntent"] = intent;
    if (!data.is_null()) d["eventData"] = data;
    auto text = frame(5, std::move(d));
    for (auto& s : sessions)
      if (s->identified && (s->subs & intent))
        if (auto w = s->ws.lock()) w->send(text);
  }

  // For scenes {"Main", "BRB"} the list is BRB with index 0, then Main with index 1. Testing i
  // before lowering it ends the unsigned loop at 0 without wrapping.
  json::array scene_list_locked() const {
    json::array a;
    // obs-websocket lists scenes bottom first, with the top scene holding the highest index.
    for (std::size_t i = scenes.size(); i-- > 0;)
      a.push_back(json::object{{"sceneName", scenes[i]}, {"sceneIndex", scenes.size() - 1 - i}});
    return a;
  }

  // The kinds OBS builds with sound (OBS_SOURCE_AUDIO), media and browser sources included.
  static bool has_audio(const std::string& kind) {
    static const std::set<std::string> kAudio = {
        "wasapi_input_capture", "wasapi_output_capture", "wasapi_process_output_capture", "coreaudio_input_capture",
        "coreaudio_output_capture", "pulse_input_capture", "pulse_output_capture", "alsa_input_capture",
        "jack_output_capture", "ffmpeg_source", "vlc_source", "browser_source", "dshow_input", "av_capture_input"};
    return kAudio.contains(kind);
  }

  // Lets an input go: its items leave every scene. Caller holds mu.
  void drop_input_locked(const std::string& name) {
    // `name` must be the caller's own copy: a reference into `inputs`, `items` or `removing` would
    // dangle once its element is erased, and the event still needs it.
    std::erase_if(inputs, [&](const Input& i) { return i.name == name; });
    for (auto& [scene, list] : items) std::erase_if(list, [&](const SceneItem& i) { return i.source == name; });
    removing.erase(name);
    emit_locked("InputRemoved", json::object{{"inputName", name}}, kInputs);
  }
  // The scene on air changes: inputs waiting to be removed that it shows go now. Caller holds mu.
  void show_scene_locked(const std::string& name) {
    // Clients hear of the new scene first, and then of each input that goes because of it. The
    // event is sent even when the scene was on air already.
    current = name;
    emit_locked("CurrentProgramSceneChanged", json::object{{"sceneName", current}}, kScenes);
    // The names are collected before anything is dropped, since drop_input_locked() erases from
    // the very containers these loops walk.
    std::vector<std::string> go;
    for (auto& r : removing)
      for (auto& i : items[current])
        if (i.source == r) go.push_back(r);
    for (auto& r : go) drop_input_locked(r);
  }

  // The pointer is into `inputs`, so it holds only until that vector grows or shrinks. Null when
  // no input has the name.
  Input* find_input(const std::string& name) {
    for (auto& i : inputs)
      if (i.name == name) return &i;
    return nullptr;
  }

  // One request: its status and data. Caller holds mu.
  std::pair<json::object, std::optional<json::value>> handle(const std::string& type, const json::object& d) {
    // A forced refusal wins over a canned answer, and both win over the model. What follows is one
    // block per request type or group of related types, each ending in a return; a type that
    // matches none falls through to code 204.
    auto ok = [](std::optional<json::value> data = std::nullopt) {
      return std::pair<json::object, std::optional<json::value>>{json::object{{"result", true}, {"code", 100}},
                                                                 std::move(data)};
    };
    // OBS leaves the comment out of a refusal that has none.
    auto fail = [](int code, std::string comment) {
      json::object status{{"result", false}, {"code", code}};
      if (!comment.empty()) status["comment"] = comment;
      return std::pair<json::object, std::optional<json::value>>{std::move(status), std::nullopt};
    };
    // A field that is absent and one that is not a string both give nothing, so callers refuse
    // both with code 300.
    auto text = [&](const char* k) -> std::optional<std::string> {
      auto* v = d.if_contains(k);
      if (!v || !v->is_string()) return std::nullopt;
      return std::string(v->get_string());
    };
    // Returns before the model is touched: a forced failure of "SetCurrentProgramScene" leaves the
    // current scene as it was, and no event is sent.
    if (auto f = failures.find(type); f != failures.end()) return fail(f->second.code, f->second.comment);
    // The canned data is sent as a success, without looking at the request's fields.
    if (auto a = answers.find(type); a != answers.end()) return ok(a->second);
    if (type == "GetVersion")
      return ok(json::object{{"obsVersion", "30.1.2"}, {"obsWebSocketVersion", "5.4.2"}, {"rpcVersion", 1}});
    if (type == "GetSceneList")
      return ok(json::object{{"currentProgramSceneName", current},
                             {"currentPreviewSceneName", nullptr},
                             {"scenes", scene_list_locked()}});
    if (type == "SetCurrentProgramScene") {
      auto n = text("sceneName");
      // The codes are used alike throughout: 300 for a missing field or one of the wrong type, 600
      // for a name that is not known, 601 for a name already taken.
      if (!n) return fail(300, "Your request is missing the `sceneName` field.");
      if (std::find(scenes.begin(), scenes.end(), *n) == scenes.end())
        return fail(600, "No source was found by the name of `" + *n + "`.");
      show_scene_locked(*n);
      return ok();
    }
    if (type == "CreateScene") {
      auto n = text("sceneName");
      if (!n) return fail(300, "Your request is missing the `sceneName` field.");
      if (std::find(scenes.begin(), scenes.end(), *n) != scenes.end())
        return fail(601, "A source already exists by that scene name.");
      // As OBS: a new scene goes to the end of the list.
      scenes.push_back(*n);
      // Sent after the scene is in the list, so the second event already includes it. Being last
      // in display order it has index 0 there, and the scenes above it move up by one.
      emit_locked("SceneCreated", json::object{{"sceneName", *n}, {"isGroup", false}}, kScenes);
      emit_locked("SceneListChanged", json::object{{"scenes", scene_list_locked()}}, kScenes);
      return ok(json::object{{"sceneUuid", "uuid-" + *n}});
    }
    if (type == "RemoveScene") {
      auto n = text("sceneName");
      if (!n) return fail(300, "Your request is missing the `sceneName` field.");
      auto at = std::find(scenes.begin(), scenes.end(), *n);
      if (at == scenes.end()) return fail(600, "No source was found by the name of `" + *n + "`.");
      // The scene's items go with it; the inputs they showed stay.
      scenes.erase(at);
      items.erase(*n);
      emit_locked("SceneRemoved", json::object{{"sceneName", *n}, {"isGroup", false}}, kScenes);
      emit_locked("SceneListChanged", json::object{{"scenes", scene_list_locked()}}, kScenes);
      // If the removed scene was on air, the first one left takes its place, which can also let
      // waiting inputs go. With no scene left, `current` keeps the old name.
      if (current == *n && !scenes.empty()) show_scene_locked(scenes.front());
      // An input waiting to be removed that no scene shows any more goes with the scene.
      std::vector<std::string> go;
      // Runs after the scene switch above, so inputs that the switch already let go are not looked
      // at again.
      for (auto& r : removing) {
        bool shown = false;
        for (auto& [scene, list] : items)
          for (auto& i : list) shown = shown || i.source == r;
        if (!shown) go.push_back(r);
      }
      for (auto& r : go) drop_input_locked(r);
      return ok();
    }
    if (type == "RemoveInput") {
      auto n = text("inputName");
      if (!n) return fail(300, "Your request is missing the `inputName` field.");
      if (!find_input(*n)) return fail(600, "No source was found by the name of `" + *n + "`.");
      // As OBS 29: an input only scenes off air show is let go when one of them is shown next.
      bool on_air = false, off_air = false;
      // Looks through every scene, because one input may be shown in several.
      for (auto& [scene, list] : items)
        for (auto& i : list)
          if (i.source == *n) (scene == current ? on_air : off_air) = true;
      // An input shown on "BRB" alone while "Main" is on air only gets marked: it stays listed and
      // no InputRemoved is sent yet. One that is on air, or in no scene at all, goes at once.
      if (off_air && !on_air) removing.insert(*n);
      else drop_input_locked(*n);
      return ok();
    }
    if (type == "GetSpecialInputs") {
      json::object o;
      // All six slots are listed in the answer, with null for an empty one.
      for (auto k : {"desktop1", "desktop2", "mic1", "mic2", "mic3", "mic4"}) {
        auto it = special.find(k);
        o[k] = it == special.end() ? json::value(nullptr) : json::value(it->second);
      }
      return ok(o);
    }
    if (type == "GetInputList") {
      json::array a;
      for (auto& i : inputs)
        a.push_back(json::object{{"inputName", i.name}, {"inputKind", i.kind}, {"unversionedInputKind", i.kind}});
      return ok(json::object{{"inputs", std::move(a)}});
    }
    // These four share the checks on the input's name; the code below then tells them apart.
    if (type == "GetInputMute" || type == "SetInputMute" || type == "GetInputSettings" ||
        type == "SetInputSettings") {
      auto n = text("inputName");
      if (!n) return fail(300, "Your request is missing the `inputName` field.");
      auto* in = find_input(*n);
      if (!in) return fail(600, "No source was found by the name of `" + *n + "`.");
      // As OBS: only an input of a kind that carries sound has a mute.
      if ((type == "GetInputMute" || type == "SetInputMute") && !has_audio(in->kind))
        return fail(604, "The specified input does not support audio.");
      if (type == "GetInputMute") return ok(json::object{{"inputMuted", in->muted}});
      if (type == "GetInputSettings")
        return ok(json::object{{"inputSettings", in->settings}, {"inputKind", in->kind}});
      if (type == "SetInputSettings") {
        auto* st = d.if_contains("inputSettings");
        if (!st || !st->is_object()) return fail(300, "Your request is missing the `inputSettings` field.");
        // Merges key by key, so settings that were not sent keep their values.
        for (auto& [k, v] : st->get_object()) in->settings[k] = v;
        return ok();
      }
      auto* m = d.if_contains("inputMuted");
      if (!m || !m->is_bool()) return fail(300, "Your request is missing the `inputMuted` field.");
      in->muted = m->get_bool();
      // The event goes to the client that asked too, if it is subscribed, and also when the mute
      // did not change.
      emit_locked("InputMuteStateChanged", json::object{{"inputName", in->name}, {"inputMuted", in->muted}}, kInputs);
      return ok();
    }
    if (type == "CreateInput") {
      auto n = text("inputName");
      auto k = text("inputKind");
      if (!n || !k) return fail(300, "Your request is missing the `inputName` field.");
      // As OBS: a name can belong to one source only, and the new source becomes an item of the
      // scene it was made in (that item is how a client sees it placed).
      if (find_input(*n)) return fail(601, "A source already exists by that input name.");
      auto scene = text("sceneName");
      // Checked before anything is added, so a refusal for an unknown scene leaves no input
      // behind.
      if (scene && std::find(scenes.begin(), scenes.end(), *scene) == scenes.end())
        return fail(600, "No source was found by the name of `" + *scene + "`.");
      // Starts unmuted, with empty settings unless the request brings an object of them.
      Input in{*n, *k, false, {}};
      if (auto* st = d.if_contains("inputSettings"); st && st->is_object()) in.settings = st->get_object();
      inputs.push_back(in);
      std::int64_t item_id = 1;
      if (scene) {
        auto& list = items[*scene];
        // One above the highest id in this scene: ids 1 and 4 give 5, and an empty scene gives 1.
        // Ids are counted per scene, so two scenes can use the same one.
        for (auto& i : list) item_id = std::max(item_id, i.id + 1);
        bool enabled = true;
        if (auto* e = d.if_contains("sceneItemEnabled"); e && e->is_bool()) enabled = e->get_bool();
        // The end of the list is the top, so a new item lies above the others. It is enabled
        // unless the request says otherwise.
        list.push_back(SceneItem{*n, item_id, enabled, {}});
      }
      emit_locked("InputCreated", json::object{{"inputName", *n}, {"inputKind", *k}}, kInputs);
      return ok(json::object{{"sceneItemId", item_id}});
    }
    if (type == "GetSceneItemList" || type == "CreateSceneItem") {
      auto scene = text("sceneName");
      if (!scene) return fail(300, "Your request is missing the `sceneName` field.");
      if (std::find(scenes.begin(), scenes.end(), *scene) == scenes.end())
        return fail(600, "No source was found by the name of `" + *scene + "`.");
      // The scene is known to exist by now, so [] at most adds an empty list for a scene that had
      // no items yet.
      auto& list = items[*scene];
      if (type == "GetSceneItemList") {
        // As OBS: bottom first, each with its source's kind (null for a scene) and type.
        json::array a;
        // The position in the list: the bottom item is 0, and the number can change when items are
        // removed, unlike the id.
        std::int64_t index = 0;
        for (auto& i : list) {
          // Null means the item shows a scene, and the three fields that depend on the source's
          // kind follow from that.
          auto* in = find_input(i.source);
          a.push_back(json::object{{"sceneItemId", i.id},
                                   {"sceneItemIndex", index++},
                                   {"sourceName", i.source},
                                   {"sceneItemEnabled", i.enabled},
                                   {"sceneItemTransform", i.transform},
                                   {"inputKind", in ? json::value(in->kind) : json::value(nullptr)},
                                   {"sourceType", in ? "OBS_SOURCE_TYPE_INPUT" : "OBS_SOURCE_TYPE_SCENE"},
                                   {"isGroup", in ? json::value(nullptr) : json::value(false)}});
        }
        return ok(json::object{{"sceneItems", std::move(a)}});
      }
      auto source = text("sourceName");
      if (!source) return fail(300, "Your request is missing the `sourceName` field.");
      // A scene can be placed inside another one, so the source may be an input or a scene.
      if (!find_input(*source) && std::find(scenes.begin(), scenes.end(), *source) == scenes.end())
        return fail(600, "No source was found by the name of `" + *source + "`.");
      std::int64_t item_id = 1;
      for (auto& i : list) item_id = std::max(item_id, i.id + 1);
      bool enabled = true;
      if (auto* e = d.if_contains("sceneItemEnabled"); e && e->is_bool()) enabled = e->get_bool();
      // The same source may be added more than once; each item gets an id of its own.
      list.push_back(SceneItem{*source, item_id, enabled, {}});
      return ok(json::object{{"sceneItemId", item_id}});
    }
    if (type == "GetVideoSettings") return ok(video);
    if (type == "SetVideoSettings") {
      // As OBS: not while an output runs.
      if (stream.active || record.active) return fail(500, "Video settings cannot be changed while an output is active.");
      for (auto& [k, v] : d) {
        // A field this model does not know is skipped, not refused.
        if (!video.contains(k)) continue;
        if (!v.is_number() || v.to_number<double>() < 1) return fail(400, "The field `" + std::string(k) + "` is out of range.");
        video[k] = v;
      }
      return ok();
    }
    if (type == "GetProfileParameter" || type == "SetProfileParameter") {
      auto category = text("parameterCategory");
      auto name = text("parameterName");
      if (!category || !name) return fail(300, "Your request is missing the `parameterCategory` field.");
      auto key = *category + "/" + *name;
      if (type == "GetProfileParameter") {
        auto it = profile.find(key);
        // A parameter that is not set is answered with null, and the request still succeeds.
        json::value v = it == profile.end() ? json::value(nullptr) : json::value(it->second);
        return ok(json::object{{"parameterValue", v}, {"defaultParameterValue", nullptr}});
      }
      auto* v = d.if_contains("parameterValue");
      // Only a string sets the parameter. Null, another type or no value at all removes it.
      if (v && v->is_string()) profile[key] = std::string(v->get_string());
      else profile.erase(key);
      return ok();
    }
    // Activity, time code, congestion and bytes are what set_stream() gave; the duration and the
    // frame counts are fixed at 0.
    if (type == "GetStreamStatus")
      return ok(json::object{{"outputActive", stream.active},
                             {"outputReconnecting", stream.reconnecting},
                             {"outputTimecode", stream.timecode},
                             {"outputDuration", 0},
                             {"outputCongestion", stream.congestion},
                             {"outputBytes", stream.bytes},
                             {"outputSkippedFrames", 0},
                             {"outputTotalFrames", 0}});
    if (type == "GetRecordStatus")
      return ok(json::object{{"outputActive", record.active},
                             {"outputPaused", record.paused},
                             {"outputTimecode", record.timecode},
                             {"outputDuration", 0},
                             {"outputBytes", record.bytes}});
    // Fixed numbers, whatever the outputs are doing, so a test can compare them exactly.
    if (type == "GetStats")
      return ok(json::object{{"cpuUsage", 3.5},
                             {"memoryUsage", 512.25},
                             {"availableDiskSpace", 100000.0},
                             {"activeFps", 60.0},
                             {"averageFrameRenderTime", 1.25},
                             {"renderSkippedFrames", 2},
                             {"renderTotalFrames", 1000},
                             {"outputSkippedFrames", 1},
                             {"outputTotalFrames", 900},
                             {"webSocketSessionIncomingMessages", 0},
                             {"webSocketSessionOutgoingMessages", 0}});
    if (type == "GetSourceScreenshot") {
      auto n = text("sourceName");
      auto f = text("imageFormat");
      if (!n) return fail(300, "Your request is missing the `sourceName` field.");
      // The format has to be present, but its value is not used: the same picture is returned for
      // each source, size and format.
      if (!f) return fail(300, "Your request is missing the `imageFormat` field.");
      if (std::find(scenes.begin(), scenes.end(), *n) == scenes.end() && !find_input(*n))
        return fail(600, "No source was found by the name of `" + *n + "`.");
      return ok(json::object{{"imageData", screenshot}});
    }
    if (type == "GetSceneItemId" || type == "SetSceneItemEnabled" || type == "GetSceneItemTransform" ||
        type == "SetSceneItemTransform") {
      auto scene = text("sceneName");
      if (!scene) return fail(300, "Your request is missing the `sceneName` field.");
      if (std::find(scenes.begin(), scenes.end(), *scene) == scenes.end())
        return fail(600, "No source was found by the name of `" + *scene + "`.");
      auto& list = items[*scene];
      // GetSceneItemId finds the item by its source's name; the other three use the numeric id it
      // returned.
      SceneItem* item = nullptr;
      if (type == "GetSceneItemId") {
        auto source = text("sourceName");
        if (!source) return fail(300, "Your request is missing the `sourceName` field.");
        for (auto& i : list)
          if (i.source == *source) item = &i;
        if (!item) return fail(600, "No scene items were found in the specified scene by that name or offset.");
        return ok(json::object{{"sceneItemId", item->id}});
      }
      auto* id = d.if_contains("sceneItemId");
      if (!id || !id->is_number()) return fail(300, "Your request is missing the `sceneItemId` field.");
      for (auto& i : list)
        if (i.id == id->to_number<std::int64_t>()) item = &i;
      if (!item) return fail(600, "No scene items were found in scene `" + *scene + "` with the ID `" +
                                      json::serialize(*id) + "`.");
      if (type == "GetSceneItemTransform") return ok(json::object{{"sceneItemTransform", item->transform}});
      if (type == "SetSceneItemTransform") {
        auto* t = d.if_contains("sceneItemTransform");
        if (!t || !t->is_object()) return fail(300, "Your request is missing the `sceneItemTransform` field.");
        // Merges, so a request that moves an item need not repeat its scale or crop.
        for (auto& [k, v] : t->get_object()) item->transform[k] = v;
        return ok();
      }
      auto* on = d.if_contains("sceneItemEnabled");
      if (!on || !on->is_bool()) return fail(300, "Your request is missing the `sceneItemEnabled` field.");
      item->enabled = on->get_bool();
      return ok();
    }
    if (type == "SaveReplayBuffer") {
      // The empty text makes fail() leave the comment field out of the status.
      if (!replay_active) return fail(501, "");
      return ok();
    }
    if (type == "SetInputVolume" || type == "GetInputVolume") {
      auto n = text("inputName");
      if (!n) return fail(300, "Your request is missing the `inputName` field.");
      auto* in = find_input(*n);
      if (!in) return fail(600, "No source was found by the name of `" + *n + "`.");
      if (type == "GetInputVolume") {
        // The volume is kept among the input's settings, so GetInputSettings shows "volume_db" too
        // once it is set. Unset means 0 dB.
        double db = in->settings.contains("volume_db") ? in->settings["volume_db"].to_number<double>() : 0.0;
        // The factor is 10^(dB/20): 0 dB gives 1 and -20 dB gives 0.1.
        return ok(json::object{{"inputVolumeDb", db}, {"inputVolumeMul", std::pow(10.0, db / 20.0)}});
      }
      auto* db = d.if_contains("inputVolumeDb");
      if (!db || !db->is_number()) return fail(300, "Your request is missing the `inputVolumeDb` field.");
      in->settings["volume_db"] = db->to_number<double>();
      return ok();
    }
    // Reached only by a type that no block above handles.
    return fail(204, "Your request type is not valid.");
  }
};

FakeObs::FakeObs() : st_(std::make_shared<State>()) {
  WsRoute route;
  route.choose = WsRoute::prefer({"obswebsocket.json"});
  // The route holds State weakly, so a connection that starts once State is gone ends at once,
  // while a running one keeps it alive.
  std::weak_ptr<State> weak = st_;
  route.handler = [weak](std::shared_ptr<WsSession> ws) -> asio::awaitable<void> {
    auto st = weak.lock();
    if (!st) co_return;
    auto me = std::make_shared<State::Session>();
    me->ws = ws;
    // Kept so that close_all() can start its coroutine on the server's executor from the test
    // thread.
    me->ex = co_await asio::this_coro::executor;
    std::string salt, challenge;
    std::optional<std::string> password;
    bool hello;
    {
      std::lock_guard l(st->mu);
      st->sessions.push_back(me);
      // Copied once per connection: a later set_password() applies to connections made after it,
      // not to a handshake under way.
      password = st->password;
      hello = st->send_hello;
    }
    if (hello) {
      json::object d{{"obsWebSocketVersion", "5.4.2"}, {"rpcVersion", 1}};
      if (password) {
        // Fresh values for each connection, so the expected proof differs every time. Without a
        // password neither is made, and the greeting has no "authentication".
        salt = random_b64();
        challenge = random_b64();
        d["authentication"] = json::object{{"challenge", challenge}, {"salt", salt}};
      }
      { std::string out = frame(0, std::move(d)); co_await ws->write(std::move(out)); }
    }
    for (;;) {
      auto msg = co_await ws->read();
      // The peer closed or the connection dropped. Each break in this loop leads to the clean-up
      // at the end.
      if (!msg) break;
      boost::system::error_code ec;
      auto v = json::parse(*msg, ec);
      // A message that breaks the protocol ends the session with a close code of its own, rather
      // than an error reply.
      if (ec || !v.is_object()) {
        { std::string why = "Unable to parse the message."; co_await ws->close(4002, std::move(why)); }
        break;
      }
      auto& o = v.get_object();
      auto* opv = o.if_contains("op");
      auto* dv = o.if_contains("d");
      if (!opv || !opv->is_number() || !dv || !dv->is_object()) {
        { std::string why = "Your request is missing an `op` or `d` field."; co_await ws->close(4003, std::move(why)); }
        break;
      }
      auto op = opv->to_number<std::int64_t>();
      auto& d = dv->get_object();
      // Identify, the client's answer to the greeting. It is accepted once per connection.
      if (op == 1) {
        if (me->identified) {
          { std::string why = "You are already identified with the obs-websocket server."; co_await ws->close(4008, std::move(why)); }
          break;
        }
        bool reply;
        {
          std::lock_guard l(st->mu);
          // Recorded before any check, so identifies() also shows attempts that are refused below.
          st->identifies.push_back(d);
          reply = st->identify_reply;
        }
        auto* rpc = d.if_contains("rpcVersion");
        // Only version 1 is accepted; a missing or non-numeric one is refused like a wrong one.
        if (!rpc || !rpc->is_number() || rpc->to_number<std::int64_t>() != 1) {
          { std::string why = "Your requested RPC version is not supported."; co_await ws->close(4010, std::move(why)); }
          break;
        }
        if (password) {
          auto* a = d.if_contains("authentication");
          // The proof is base64(SHA-256(base64(SHA-256(password + salt)) + challenge)). The inner
          // digest goes in as base64 text, so hashing its raw bytes would give another result.
          std::string want = sha_b64(sha_b64(*password + salt) + challenge);
          if (!a || !a->is_string() || a->get_string() != want) {
            { std::string why = "Authentication failed."; co_await ws->close(4009, std::move(why)); }
            break;
          }
        }
        // The session stays unidentified, so a further Identify is still accepted, while another
        // kind of message closes the connection with 4007.
        if (!reply) continue;
        {
          std::lock_guard l(st->mu);
          // Set under the lock because the test thread reads it. This coroutine is its only
          // writer, so it can test the flag elsewhere without locking.
          me->identified = true;
          auto* subs = d.if_contains("eventSubscriptions");
          me->subs = subs && subs->is_number() ? subs->to_number<std::uint64_t>() : kDefaultSubs;
        }
        { std::string out = frame(2, json::object{{"negotiatedRpcVersion", 1}}); co_await ws->write(std::move(out)); }
        continue;
      }
      if (!me->identified) {
        { std::string why = "You must identify before sending other messages."; co_await ws->close(4007, std::move(why)); }
        break;
      }
      // Reidentify changes the event mask on a live session. Without a numeric eventSubscriptions
      // the old mask stays.
      if (op == 3) {
        {
          std::lock_guard l(st->mu);
          st->reidentifies.push_back(d);
          if (auto* subs = d.if_contains("eventSubscriptions"); subs && subs->is_number())
            me->subs = subs->to_number<std::uint64_t>();
        }
        { std::string out = frame(2, json::object{{"negotiatedRpcVersion", 1}}); co_await ws->write(std::move(out)); }
        continue;
      }
      // Runs one request and returns its response, or nothing when none is to be sent now. Single
      // requests and batches share it, so hold, defer and delay work on both.
      auto one = [&](const json::object& req) -> std::optional<json::object> {
        std::string type, id;
        if (auto* t = req.if_contains("requestType"); t && t->is_string()) type = std::string(t->get_string());
        if (auto* i = req.if_contains("requestId"); i && i->is_string()) id = std::string(i->get_string());
        std::optional<json::value> data;
        if (auto* rd = req.if_contains("requestData")) data = *rd;
        std::lock_guard l(st->mu);
        // Recorded first, so requests() and count() include requests that are held, deferred or
        // refused.
        st->received.push_back({type, id, data});
        // The order settles what happens when a type is in several sets: held wins over deferred,
        // and deferred over delayed.
        if (st->held.contains(type)) return std::nullopt;
        // Used when a request has no data object, so that its fields simply turn out missing.
        static const json::object kEmpty;
        if (st->deferred.contains(type)) {
          st->unrun.push_back({ws, type, id, data && data->is_object() ? data->get_object() : kEmpty});
          return std::nullopt;
        }
        // The model changes here and events are queued, even when the answer is then delayed: a
        // client can hear of a change before its request is answered.
        auto [status, resp] = st->handle(type, data && data->is_object() ? data->get_object() : kEmpty);
        json::object r{{"requestType", type}, {"requestId", id}, {"requestStatus", std::move(status)}};
        if (resp) r["responseData"] = std::move(*resp);
        if (st->delayed.contains(type)) {
          // Stored as a complete single response, even if the request came in a batch.
          st->parked.emplace_back(ws, frame(7, std::move(r)));
          return std::nullopt;
        }
        return r;
      };
      if (op == 6) {
        // Events that the request caused were queued inside one(), so they go out ahead of this
        // answer.
        if (auto r = one(d)) { std::string out = frame(7, std::move(*r)); co_await ws->write(std::move(out)); }
        continue;
      }
      if (op == 8) {
        // The requests run in the order given, and a failed one does not stop those after it. One
        // that is held, deferred or delayed is missing from the results.
        json::array results;
        if (auto* reqs = d.if_contains("requests"); reqs && reqs->is_array())
          for (auto& r : reqs->get_array())
            if (r.is_object())
              if (auto out = one(r.get_object())) results.push_back(std::move(*out));
        json::object b{{"results", std::move(results)}};
        // Echoed as it came, so the client can match the answer to its batch.
        if (auto* i = d.if_contains("requestId")) b["requestId"] = *i;
        { std::string out = frame(9, std::move(b)); co_await ws->write(std::move(out)); }
        continue;
      }
      { std::string why = "The specified `op` was invalid or missing."; co_await ws->close(4006, std::move(why)); }
      break;
    }
    std::lock_guard l(st->mu);
    // Takes the session out, so that it no longer gets events or counts as identified.
    std::erase(st->sessions, me);
  // GCC 12 false positive: Asio's frame operator delete gives the block back to the aligned_alloc() it came from.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
  };
#pragma GCC diagnostic pop
  server_.websocket("/", std::move(route));
}

FakeObs::~FakeObs() = default;

std::uint16_t FakeObs::port() const { return server_.port(); }
std::string FakeObs::url() const { return server_.ws_url("/"); }

// Nothing means no authentication is asked for. Connections already greeted keep the password they
// started with.
void FakeObs::set_password(std::optional<std::string> p) {
  std::lock_guard l(st_->mu);
  st_->password = std::move(p);
}
void FakeObs::set_send_hello(bool s) {
  std::lock_guard l(st_->mu);
  st_->send_hello = s;
}
void FakeObs::set_identify_reply(bool s) {
  std::lock_guard l(st_->mu);
  st_->identify_reply = s;
}
// Sets the model silently: no event is sent, and `current` is not checked against the list.
// switch_scene() is the one that tells clients.
void FakeObs::set_scenes(std::vector<std::string> s, std::string current) {
  std::lock_guard l(st_->mu);
  st_->scenes = std::move(s);
  st_->current = std::move(current);
}
// Replaces all inputs without events; items that name an input no longer there stay in their
// scenes.
void FakeObs::set_inputs(std::vector<Input> i) {
  std::lock_guard l(st_->mu);
  st_->inputs = std::move(i);
}
void FakeObs::set_special(std::map<std::string, std::string> s) {
  std::lock_guard l(st_->mu);
  st_->special = std::move(s);
}
void FakeObs::set_stream(Output o) {
  std::lock_guard l(st_->mu);
  st_->stream = std::move(o);
}
void FakeObs::set_record(Output o) {
  std::lock_guard l(st_->mu);
  st_->record = std::move(o);
}
void FakeObs::set_screenshot(std::string d) {
  std::lock_guard l(st_->mu);
  st_->screenshot = std::move(d);
}
// Lasts until clear_failure(), for each request of this type, not just the next one.
void FakeObs::fail(const std::string& type, Failure f) {
  std::lock_guard l(st_->mu);
  st_->failures[type] = std::move(f);
}
// Also takes back a canned answer set with answer(), so the type is served from the model again.
void FakeObs::clear_failure(const std::string& type) {
  std::lock_guard l(st_->mu);
  st_->failures.erase(type);
  st_->answers.erase(type);
}
void FakeObs::answer(const std::string& type, json::value data) {
  std::lock_guard l(st_->mu);
  st_->answers[type] = std::move(data);
}
// Turning it off affects later requests only; those already held are never answered.
void FakeObs::hold(const std::string& type, bool on) {
  std::lock_guard l(st_->mu);
  if (on) st_->held.insert(type);
  else st_->held.erase(type);
}
// Turning it off lets later answers through at once, while those already parked still wait for
// release().
void FakeObs::delay(const std::string& type, bool on) {
  std::lock_guard l(st_->mu);
  if (on) st_->delayed.insert(type);
  else st_->delayed.erase(type);
}
// With A and B parked in that order, newest_first sends B and then A, so a client can be tested
// with answers out of order.
void FakeObs::release(bool newest_first) {
  std::vector<std::pair<std::weak_ptr<WsSession>, std::string>> p;
  {
    std::lock_guard l(st_->mu);
    // Takes the whole list in one step, so an answer parked during the sending waits for the next
    // call and none is sent twice.
    p.swap(st_->parked);
  }
  if (newest_first) std::reverse(p.begin(), p.end());
  for (auto& [w, text] : p)
    if (auto s = w.lock()) s->send(text);
}
void FakeObs::defer(const std::string& type, bool on) {
  std::lock_guard l(st_->mu);
  if (on) st_->deferred.insert(type);
  else st_->deferred.erase(type);
}
// Runs the waiting requests on the calling thread, against the model as it is now rather than as
// it was when they arrived. The order chosen decides which change comes last. Returns how many
// ran, including those whose client has gone.
std::size_t FakeObs::run_deferred(bool newest_first) {
  std::vector<State::Unrun> runs;
  {
    std::lock_guard l(st_->mu);
    runs.swap(st_->unrun);
  }
  if (newest_first) std::reverse(runs.begin(), runs.end());
  for (auto& r : runs) {
    // Locked for each request in turn, so the server thread can serve others in between.
    std::lock_guard l(st_->mu);
    auto [status, resp] = st_->handle(r.type, r.data);
    json::object out{{"requestType", r.type}, {"requestId", r.id}, {"requestStatus", std::move(status)}};
    if (resp) out["responseData"] = std::move(*resp);
    // Sent directly, even if the type is also set to be delayed.
    if (auto s = r.ws.lock()) s->send(frame(7, std::move(out)));
  }
  return runs.size();
}
std::size_t FakeObs::deferred() const {
  std::lock_guard l(st_->mu);
  return st_->unrun.size();
}
std::vector<FakeObs::SceneItem> FakeObs::scene_items(const std::string& scene) const {
  std::lock_guard l(st_->mu);
  auto it = st_->items.find(scene);
  // An unknown scene and one without items both give an empty list.
  return it == st_->items.end() ? std::vector<SceneItem>{} : it->second;
}
std::vector<std::string> FakeObs::scenes() const {
  std::lock_guard l(st_->mu);
  return st_->scenes;
}
json::object FakeObs::video_settings() const {
  std::lock_guard l(st_->mu);
  return st_->video;
}
// Nothing means the parameter is not set, which differs from one set to an empty string.
std::optional<std::string> FakeObs::profile_parameter(const std::string& category, const std::string& name) const {
  std::lock_guard l(st_->mu);
  auto it = st_->profile.find(category + "/" + name);
  if (it == st_->profile.end()) return std::nullopt;
  return it->second;
}
// The scene need not exist yet: the items are stored under its name, and requests find them once
// it is in the list.
void FakeObs::set_scene_items(const std::string& scene, std::vector<SceneItem> items) {
  std::lock_guard l(st_->mu);
  st_->items[scene] = std::move(items);
}
void FakeObs::set_replay_buffer(bool active) {
  std::lock_guard l(st_->mu);
  st_->replay_active = active;
}
std::optional<FakeObs::SceneItem> FakeObs::scene_item(const std::string& scene, const std::string& source) const {
  std::lock_guard l(st_->mu);
  auto it = st_->items.find(scene);
  if (it == st_->items.end()) return std::nullopt;
  // The first match from the bottom, as a copy, so later requests do not change what the test
  // holds.
  for (auto& i : it->second)
    if (i.source == source) return i;
  return std::nullopt;
}
std::vector<FakeObs::Received> FakeObs::requests() const {
  std::lock_guard l(st_->mu);
  return st_->received;
}
std::size_t FakeObs::count(const std::string& type) const {
  std::lock_guard l(st_->mu);
  // Each request inside a batch counts separately.
  return std::count_if(st_->received.begin(), st_->received.end(), [&](auto& r) { return r.type == type; });
}
std::vector<json::object> FakeObs::identifies() const {
  std::lock_guard l(st_->mu);
  return st_->identifies;
}
std::vector<json::object> FakeObs::reidentifies() const {
  std::lock_guard l(st_->mu);
  return st_->reidentifies;
}
std::string FakeObs::current_scene() const {
  std::lock_guard l(st_->mu);
  return st_->current;
}
std::optional<FakeObs::Input> FakeObs::input(const std::string& name) const {
  std::lock_guard l(st_->mu);
  for (auto& i : st_->inputs)
    if (i.name == name) return i;
  return std::nullopt;
}
std::size_t FakeObs::identified_sessions() const {
  std::lock_guard l(st_->mu);
  return std::count_if(st_->sessions.begin(), st_->sessions.end(), [](auto& s) { return s->identified; });
}
std::optional<std::uint64_t> FakeObs::subscriptions() const {
  std::lock_guard l(st_->mu);
  // Searches from the newest connection back, so after a reconnect the new session's mask is
  // returned even if the old one is still listed.
  for (auto it = st_->sessions.rbegin(); it != st_->sessions.rend(); ++it)
    if ((*it)->identified) return (*it)->subs;
  return std::nullopt;
}
void FakeObs::emit(const std::string& type, json::value data, std::uint64_t intent) {
  std::lock_guard l(st_->mu);
  st_->emit_locked(type, data, intent);
}
// Takes the same path as the client's request, waiting removals included, but does not check that
// the scene exists.
void FakeObs::switch_scene(const std::string& name) {
  std::lock_guard l(st_->mu);
  st_->show_scene_locked(name);
}
void FakeObs::set_mute(const std::string& input, bool muted) {
  std::lock_guard l(st_->mu);
  if (auto* in = st_->find_input(input)) in->muted = muted;
  // Sent even if no such input is in the model, so a test can report one that the client does not
  // know.
  st_->emit_locked("InputMuteStateChanged", json::object{{"inputName", input}, {"inputMuted", muted}}, kInputs);
}
void FakeObs::close_all(int code, std::string reason) {
  std::vector<std::shared_ptr<State::Session>> ss;
  {
    std::lock_guard l(st_->mu);
    // Copied so that the lock is not held while the closes are started; each shared_ptr keeps its
    // entry valid even if the session ends meanwhile.
    ss = st_->sessions;
  }
  for (auto& s : ss)
    if (auto w = s->ws.lock())
      asio::co_spawn(
          s->ex, [w, code, reason]() -> asio::awaitable<void> {
            std::string why = reason;
            co_await w->close(code, std::move(why));
          }, asio::detached);
}
void FakeObs::drop_all() { server_.drop_all(); }
void FakeObs::empty_for_exit() {
  std::lock_guard l(st_->mu);
  // Scenes and inputs go in the order OBS 29 was seen to take them: a scene not on air,
  // the inputs, then the scene on air.
  std::vector<std::string> scenes = st_->scenes;
  // Moves the scene on air to the end and keeps the others in order. With "Main" on air, {"Main",
  // "BRB"} becomes {"BRB", "Main"}: clients see BRB removed, then each input, then Main.
  std::stable_partition(scenes.begin(), scenes.end(), [&](const std::string& n) { return n != st_->current; });
  auto inputs = std::move(st_->inputs);
  // A vector that was moved from has no guaranteed content, so it is emptied explicitly.
  st_->inputs.clear();
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    // True just before the last scene, the one on air if it was listed; the inputs are announced
    // at that point.
    if (i + 1 == scenes.size())
      for (auto& in : inputs) st_->emit_locked("InputRemoved", json::object{{"inputName", in.name}}, kInputs);
    // Taken out one at a time, each before its event. Unlike RemoveScene, no SceneListChanged
    // follows and no other scene is put on air.
    st_->scenes.erase(std::find(st_->scenes.begin(), st_->scenes.end(), scenes[i]));
    st_->emit_locked("SceneRemoved", json::object{{"sceneName", scenes[i]}, {"isGroup", false}}, kScenes);
  }
  st_->current.clear();
}

}  // namespace tessoray::fakes
