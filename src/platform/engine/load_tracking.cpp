// A window's page loads: their HTTP status and the initialisation scripts after each 2xx.
#include "platform/engine/chromium_browser.hpp"

#include "platform/engine/browser_parts.hpp"

namespace engine {
using namespace detail;

void ChromiumBrowser::check_load(int id) {
  const auto found = windows_.find(id);
  if (found == windows_.end()) return;
  const json probe{{"expression", kLoadProbe}, {"returnByValue", true}};
  send("Runtime.evaluate", probe, found->second.session_id, [this, id](const Reply& reply) {
    int status = 0;
    json metrics;
    if (reply) {
      const json value = reply->value("result", json::object()).value("value", json());
      if (value.is_array() && value.size() == 4 && value[0].is_number()) {
        status = value[0].get<int>();
        metrics = value;
      }
    }
    loaded(id, status, metrics);
  });
}

void ChromiumBrowser::loaded(int id, int status, const json& metrics) {
  const auto found = windows_.find(id);
  if (found == windows_.end()) return;
  Window& window = found->second;
  if (window.hints_pending && metrics.is_array()) set_hints(window, metrics, true);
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
