/*
 * Maps the core's HTTP requests to handlers and dispatches them. routes() lists one row per method
 * and path, with a flag that is true on exactly the DevRoutes rows, and route() hands the finished
 * table to Routes::route together with DEV(). Every handler is wrapped so that it first locks a
 * weak pointer to the core and answers 404 if the core is gone. Most handlers live in other
 * classes; the preset list, the fixed 400 for /engine and the status reply are written inline.
 */
#include <utility>

#include "tools/core/ControllerRoutes.h"
#include "tools/core/Core.h"
#include "tools/core/DevRoutes.h"
#include "tools/core/HistoryRoutes.h"
#include "tools/core/host/SeratoHost.h"

namespace marovek {

// Needs a core already owned by a shared_ptr: weak_from_this() called from the constructor would
// give an empty pointer, and every wrapped row would then answer 404. Building the table on the
// first request avoids that.
std::vector<Routes::Route> Core::routes() {
  // The core stores this table itself, so a strong pointer in the rows would form a cycle and the
  // core could never be destroyed.
  std::weak_ptr<Core> weak = weak_from_this();
  // Handlers run on the main queue while the core lives (the request closure checks it).
  auto with = [weak](auto fn) {
    return [weak, fn](const HttpReq& req, HttpReply reply) {
      // The locked pointer keeps the core alive only until fn returns; a handler that replies
      // later must hold the core on its own.
      auto self = weak.lock();
      if (!self) return reply(404, std::nullopt);
      // This is a plain call, so a non-static member function has to come wrapped in std::mem_fn,
      // while static functions and lambdas go in directly.
      fn(*self, req, std::move(reply));
    };
  };
  // Rows without a handler belong to services this build does not have yet; they answer 404.
  return {
      {"GET", "/devices", false, with(&Core::routeDevices)},
      {"POST", "/devices/connect", false, with(&Core::routeDeviceConnect)},
      {"POST", "/devices/remove", false, with(&Core::routeDeviceRemove)},
      {"GET", "/presets", false, with([](Core& c, const HttpReq&, HttpReply reply) {
         JS::Array presets;
         for (const auto& [file, p] : c.presets) {
           const JS* key = p["key"];
           std::string k;
           // The key stored in the preset wins, even when it is an empty string; the cache is
           // asked only if the preset has no string key. If neither has one, k stays empty.
           if (key && key->string())
             k = *key->string();
           else if (auto it = c.keyCache.find(file); it != c.keyCache.end())
             k = it->second;
           const JS* pk = p["k"];
           const JS* pc = p["c"];
           const JS* pn = p["n"];
           presets.push_back(JS(JS::Object{{"file", file},
                                           {"k", pk ? *pk : JS()},
                                           {"c", pc ? *pc : JS()},
                                           {"key", k},
                                           {"n", pn ? *pn : JS()}}));
         }
         JS::Array decks;
         for (const auto& d : c.decks)
           decks.push_back(JS(JS::Object{
               {"file", d->file}, {"title", d->title}, {"artist", d->artist}, {"key", d->tagKey}}));
         reply(200, JS(JS::Object{{"presets", JS(std::move(presets))},
                                  {"decks", JS(std::move(decks))}}));
         // Runs after the reply so that the lookups do not hold up the answer; a key unknown until
         // now has already gone out as an empty string.
         c.presetKeyLookups();
       })},
      {"GET", "/detect", false, with(std::mem_fn(&Core::routeDetect))},
      {"GET", "/aci", true, with(&DevRoutes::aci)},
      {"POST", "/midi", true, with(&DevRoutes::midi)},
      {"GET", "/feed", true, with(&DevRoutes::feed)},
      {"POST", "/phoneknob", true, with(&DevRoutes::phoneknob)},
      {"GET", "/libstate", true, with(&DevRoutes::libstate)},
      {"POST", "/sortset", true, with(&DevRoutes::sortset)},
      {"POST", "/seek", true, with(&DevRoutes::seek)},
      {"POST", "/seq", true, with(&DevRoutes::seq)},
      {"POST", "/phone", true, with(&DevRoutes::phone)},
      {"GET", "/controllers", false, with(&ControllerRoutes::list)},
      {"GET", "/controllers/events", false, with(&ControllerRoutes::events)},
      {"GET", "/eq", false, with(&ControllerRoutes::eq)},
      {"POST", "/eq/learn", false, with(&ControllerRoutes::eqLearn)},
      {"POST", "/eq/forget", false, with(&ControllerRoutes::eqForget)},
      {"POST", "/controllers/learn", false, with(&ControllerRoutes::learn)},
      {"POST", "/controllers/map", false, with(&ControllerRoutes::map)},
      {"POST", "/controllers/role", false, with(&ControllerRoutes::role)},
      {"POST", "/mapping/allow", false, with(&Core::routeMappingAllow)},
      {"POST", "/history/crate", false, with(&HistoryRoutes::crate)},
      {"GET", "/history", false, with(&HistoryRoutes::list)},
      {"GET", "/key", false, with(std::mem_fn(&Core::routeKey))},
      {"POST", "/presets", false, with(std::mem_fn(&Core::routePostPresets))},
      {"POST", "/engine", false,
       with([](Core&, const HttpReq&, HttpReply reply) { reply(400, std::nullopt); })},
      {"GET", "/status", false, with([](Core& c, const HttpReq&, HttpReply reply) {
         // The body is already JSON text, so no JS tree is built for it.
         reply(200, HttpBody::written(c.statusText()));
       })},
  };
}

void Core::route(const HttpReq& req, HttpReply reply) {
  // Built once: the rows hold the core weakly and never change.
  if (routeTable_.empty()) routeTable_ = routes();
  Routes::route(routeTable_, DEV(), req, std::move(reply));
}

}  // namespace marovek
