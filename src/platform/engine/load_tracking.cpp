// A window's page loads: the HTTP status of the main frame's document, read where the page
// cannot tamper with it, and the initialisation scripts after each load with a 2xx status.
#include "platform/engine/chromium_browser.hpp"

#include "platform/engine/browser_parts.hpp"

namespace engine {
using namespace detail;

namespace {

// A status as the browser reports it, as a number from 0 to 999; 0 for anything else, so
// no value can overflow on the way.
int http_status_of(const json& value) {
  if (!value.is_number()) return 0;
  // As a double every number the browser can send fits; the range check comes before the
  // only conversion that could overflow.
  const double status = value.get<double>();
  return status >= 0 && status <= 999 ? static_cast<int>(status) : 0;
}

// Read in a world of the engine's own, which the page's scripts cannot reach: a page that
// redefines the performance API in its own world changes nothing here.
constexpr const char* kStatusProbe =
    "(() => { const n = performance.getEntriesByType('navigation')[0];"
    " return n ? n.responseStatus : 0; })()";

}  // namespace

void ChromiumBrowser::track_commit(const json& params, const std::string& session) {
  Window* window = window_by_session(session);
  if (!window) return;
  const json frame = params.value("frame", json::object());
  // A sub-frame names its parent; only the main frame's document counts.
  if (!frame.is_object() || frame.contains("parentId")) return;
  window->main_frame_id = string_field(frame, "id");
}

void ChromiumBrowser::loaded(int id) {
  const auto found = windows_.find(id);
  if (found == windows_.end()) return;
  Window& window = found->second;
  if (window.hints_pending) measure_for_hints(id, true);
  const std::string frame = window.main_frame_id.empty() ? window.target_id : window.main_frame_id;
  const json world{{"frameId", frame}, {"worldName", "mervane-load-status"}};
  send("Page.createIsolatedWorld", world, window.session_id, [this, id](const Reply& created) {
    const auto context = created ? created->find("executionContextId") : json::const_iterator();
    if (!created || context == created->end() || !context->is_number_integer()) {
      run_scripts(id, 0);
      return;
    }
    const json probe{{"expression", kStatusProbe},
                     {"contextId", context->get<int64_t>()},
                     {"returnByValue", true}};
    const auto session = windows_.contains(id) ? windows_[id].session_id : std::string();
    send("Runtime.evaluate", probe, session, [this, id](const Reply& reply) {
      const json value =
          reply ? reply->value("result", json::object()).value("value", json()) : json();
      run_scripts(id, http_status_of(value));
    });
  });
}

void ChromiumBrowser::run_scripts(int id, int status) {
  const auto found = windows_.find(id);
  if (found == windows_.end()) return;
  Window& window = found->second;
  const Notice notice{window.request.on_load_end, nullptr, window.request.user, status};
  if (status < 200 || status > 299 || window.request.scripts.empty()) {
    notices_.push_back(notice);
    return;
  }
  // In order, in the main frame's own world; the load is reported once the last has run.
  const size_t count = window.request.scripts.size();
  for (size_t i = 0; i < count; ++i) {
    const json script{{"expression", window.request.scripts[i]}, {"returnByValue", false}};
    std::function<void(const Reply&)> then;
    if (i + 1 == count) {
      then = [this, id, notice](const Reply&) {
        if (windows_.contains(id)) notices_.push_back(notice);
      };
    }
    send("Runtime.evaluate", script, window.session_id, std::move(then));
  }
}

}  // namespace engine
