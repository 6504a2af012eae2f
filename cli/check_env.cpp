// tavrin check-env [--json]

#include <iostream>
#include <memory>

#include "cli/verbs.hpp"
#include "quoril_tavrin/core/json.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/utils/envreport.hpp"
#ifdef QT_WITH_TORCH
#include "quoril_tavrin/utils/envreport_torch.hpp"
#endif

namespace quoril_tavrin::cli {
namespace {

struct CheckEnvArgs {
  bool json = false;
};

void setup_check_env(CLI::App& app, int& status) {
  auto args = std::make_shared<CheckEnvArgs>();
  CLI::App* cmd = app.add_subcommand(
      "check-env", "Print the software and hardware environment (what checkpoints record)");
  cmd->add_flag("--json", args->json, "Print the snapshot as one JSON object");
  cmd->callback([args, &status] {
#ifdef QT_WITH_TORCH
    utils::install_libtorch_probe();
#endif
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
