/*
 * Reads the core's EQ reply into published copies and sends the learn and forget requests. A load
 * fetches the reply, decodes it strictly through Info::decode and replaces the copies one after
 * another, notifying after each. Learning changes the published knob without waiting for the
 * answer, and a refusal puts the earlier knob back unless something else has replaced it by then.
 */
#include "tools/app/EqStore.h"

#include "tools/app/Decode.h"
#include "tools/app/Model.h"
#include "tools/app/SaveReply.h"

namespace marovek::app {

static bool decodeValue(const JS& v, EqStore::Source& out) {
  Fields f(v);
  f.req("name", out.name);
  f.opt("profile", out.profile);
  return f.ok;
}

static bool decodeValue(const JS& v, EqStore::Learning& out) {
  Fields f(v);
  f.req("source", out.source);
  f.req("deck", out.deck);
  f.req("band", out.band);
  return f.ok;
}

namespace {

// One deck's entry: null until the core has a reading, else its numbers.
bool decodeValue(const JS& v, std::optional<std::vector<double>>& out) {
  if (v.isNull()) {
    out.reset();
    return true;
  }
  std::vector<double> n;
  // The qualified name is needed: the overloads in this unnamed namespace hide the list decoder
  // outside it.
  if (!marovek::app::decodeValue(v, n)) return false;
  out = std::move(n);
  return true;
}

bool decodeValue(const JS& v, EqStore::Info& out) {
  Fields f(v);
  f.req("sources", out.sources);
  f.req("learned", out.learned);
  f.opt("learning", out.learning);
  // Entries may be null, which Fields::req refuses for the whole key only.
  const JS* eq = v.object() ? v["eq"] : nullptr;
  // The key itself must hold a list, so a missing or null "eq" fails the whole reply, while [null,
  // [0.5, 1]] decodes to one empty entry and one pair.
  if (!f.ok || !eq || !eq->array()) return false;
  out.eq.clear();
  for (const JS& e : *eq->array()) {
    std::optional<std::vector<double>> row;
    if (!decodeValue(e, row)) return false;
    out.eq.push_back(std::move(row));
  }
  return true;
}

}  // namespace

std::optional<EqStore::Info> EqStore::Info::decode(std::string_view body) {
  std::optional<JS> v = JS::parse(body);
  if (!v) return std::nullopt;
  Info out;
  if (!decodeValue(*v, out)) return std::nullopt;
  // A knob the core could not save comes as a save's refusal: "ok" false and the reason.
  out.failure = saveFailure(HttpReply{200, std::string(body)});
  return out;
}

EqStore::EqStore(HttpClient client) : CoreStore(client) {}

void EqStore::load(std::function<void()> done) {
  fetch("/eq", Info::decode, [this, done = std::move(done)](std::optional<Info> info) {
    if (info) {
      // Watchers run between these assignments, so one told of "sources" still sees the previous
      // knob, positions and failure. A failed request or an undecodable reply leaves all four as
      // they were.
      sources_ = std::move(info->sources);
      observers.notify("sources");
      learning_ = std::move(info->learning);
      observers.notify("learning");
      eq_ = std::move(info->eq);
      observers.notify("eq");
      failure_ = std::move(info->failure);
      observers.notify("failure");
    }
    if (done) done();
  });
}

void EqStore::learn(const std::optional<std::string>& name, int64_t deck, int64_t band,
                    Saved done) {
  std::optional<Learning> before = learning_;
  std::optional<Learning> after =
      name ? std::optional<Learning>(Learning{*name, deck, band}) : std::nullopt;
  post("/eq/learn?name=" + (name ? Model::encode(*name) : std::string()) +
           "&deck=" + std::to_string(deck) + "&band=" + std::to_string(band),
       {},
       [this, after, before, done = std::move(done)](const std::optional<std::string>& failure) {
         // Refused: the knob is not being learned, whatever the copy said meanwhile.
         if (failure && learning_ == after) {
           // Equality shows that the copy is still the one this request set; a load or later call
           // that changed it meanwhile wins.
           learning_ = before;
           observers.notify("learning");
         }
         if (done) done(failure);
       });
  learning_ = after;
  observers.notify("learning");
  // Starting a knob clears the old failure; stopping leaves it on show.
  if (name && failure_) {
    failure_.reset();
    observers.notify("failure");
  }
}

void EqStore::forget(std::string_view name, Saved done) {
  post("/eq/forget?name=" + Model::encode(name), {}, std::move(done));
}

}  // namespace marovek::app
