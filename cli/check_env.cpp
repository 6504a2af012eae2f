// tavrin check-env [--json]

#include <dlfcn.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "cli/module_verbs.hpp"
#include "cli/verbs.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/utils/envreport.hpp"

namespace quoril_tavrin::cli {
namespace {

struct CheckEnvArgs {
  bool json = false;
};

// The parsed options live in a shared_ptr captured by value, because the callback runs after this
// function has returned. `status` is captured by reference, so the caller's variable must outlive
// parsing.
void setup_check_env(CLI::App& app, int& status) {
  auto args = std::make_shared<CheckEnvArgs>();
  CLI::App* cmd = app.add_subcommand("check-env", std::string(verb_about("check-env")));
  cmd->add_flag("--json", args->json, "Print the snapshot as one JSON object");
  cmd->callback([args, &status] {
    // The "torch" keys come from the model-verb module's LibTorch.
    std::string error;
    using Install = void (*)();
    void* module = load_verb_module("model", error);
    auto* install = module ? reinterpret_cast<Install>(dlsym(module, "qt_install_tensor_probe"))
                           : nullptr;
    if (install != nullptr) {
      install();
    } else if (module == nullptr && !error.empty()) {
      // A module that failed to load becomes a probe that throws the load error when its version
      // is asked for. The text is captured by copy because `error` dies with this callback. A
      // module that loaded without the symbol leaves the probe untouched.
      utils::TensorProbe probe;
      probe.version = [error]() -> std::string { throw std::runtime_error(error); };
      utils::set_tensor_probe(probe);
    }
    // Collected after the probe is set, so the report can draw on it.
    const core::Json env = utils::collect_env();
    if (args->json) {
      std::cout << core::dump_json(env, 2) << "\n";
    } else {
      for (const auto& [key, value] : env.items()) std::cout << key << ": " << core::str(value) << "\n";
    }
    status = 0;
  });
}

const VerbRegistrar registrar{"check-env", setup_check_env};

}  // namespace
}  // namespace quoril_tavrin::cli
