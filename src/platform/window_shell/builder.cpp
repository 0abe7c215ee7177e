#include <cstdio>
#include <cstdlib>

#include "platform/window_shell/app_state.hpp"

namespace window_shell {

Builder::Builder(InitFn init)
    : init_(std::move(init)), setup_([](App&) -> std::expected<void, Error> { return {}; }) {}

Builder& Builder::engine_switches(std::vector<EngineSwitch> attribute) {
  switches_.push_back(std::move(attribute));
  return *this;
}

void Builder::manage_any(std::type_index type, std::any value) {
  // Lookups by type must give one answer, so a second value is a programming error.
  if (state_.contains(type)) {
    std::fprintf(stderr, "state for type '%s' is already being managed\n", type.name());
    std::fflush(stderr);
    std::exit(101);
  }
  state_.emplace(type, std::move(value));
}

Builder& Builder::setup(SetupFn step) {
  setup_ = std::move(step);
  return *this;
}

std::expected<App, Error> Builder::build(Context context) {
  if (!init_) return std::unexpected(Error{"no engine start-up was given"});
  StartupInput input;
  input.identifier = context.config.identifier;
  input.switch_attributes = switches_;
  // The built-in configuration registers no custom scheme and no deep-link scheme.
  Runtime runtime = init_(input);

  auto state = std::make_shared<AppState>();
  state->context = std::move(context);
  state->shared_state = std::move(state_);
  state_.clear();
  state->setup = std::move(setup_);
  state->runtime = std::move(runtime);
  return App(std::move(state));
}

}  // namespace window_shell
