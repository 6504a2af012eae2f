#include "quoril_tavrin/models/factory.hpp"

#include "quoril_tavrin/config.hpp"
#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/models/centermodel.hpp"
#include "quoril_tavrin/models/tavrin_detr.hpp"

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/core/Generator.h>

#include <algorithm>
#include <map>
#include <utility>

namespace quoril_tavrin::models {

namespace {

// The name a model section without `name` stands for: the default configuration's model.
constexpr const char* DEFAULT_MODEL = "tavrin_detr";

// The model classes of the library are entered here rather than by static
// registration in their own files: a static library drops object files that
// nothing references, and their registrations with them.
std::map<std::string, ModelBuilder>& registry() {
  static std::map<std::string, ModelBuilder> models = {
      {"tavrin_detr",
       [](const LabelSpace& labelspace, const core::Json& cfg_model) -> std::shared_ptr<Detector> {
         return TavrinDETR(labelspace, cfg_model).ptr();
       }},
      {"tavrin_centernet",
       [](const LabelSpace& labelspace, const core::Json& cfg_model) -> std::shared_ptr<Detector> {
         return TavrinCenterNet(labelspace, cfg_model).ptr();
       }},
  };
  return models;
}

}  // namespace

std::vector<ParamGroup> group_parameters(
    const torch::nn::Module& model, double lr, const ParamGroupOptions& options,
    const std::function<ParamClass(const std::string& name, const torch::Tensor& param)>& classify) {
  std::vector<ParamGroup> groups;
  for (const auto& item : model.named_parameters(/*recurse=*/true)) {
    const torch::Tensor& param = item.value();
    if (!param.requires_grad()) continue;
    const ParamClass c = classify(item.key(), param);
    const std::string name = c.kind + (c.decay ? "_decay" : "_no_decay");
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const ParamGroup& g) { return g.name == name; });
    if (it == groups.end()) {
      const double mult = c.kind == "backbone"  ? options.lr_backbone_mult
                          : c.kind == "offsets" ? options.lr_offsets_mult
                                                : 1.0;
      groups.push_back({name, {}, lr * mult, mult, c.decay ? options.weight_decay : 0.0});
      it = std::prev(groups.end());
    }
    it->params.push_back(param);
  }
  return groups;
}

std::int64_t Detector::num_params(bool trainable_only) const {
  std::int64_t total = 0;
  for (const auto& p : parameters(/*recurse=*/true)) {
    if (!trainable_only || p.requires_grad()) total += p.numel();
  }
  return total;
}

void register_model(const std::string& name, ModelBuilder builder) {
  auto& models = registry();
  if (models.contains(name)) {
    throw core::ValueError("model name already registered: " + core::str_repr(name));
  }
  models.emplace(name, std::move(builder));
}

std::vector<std::string> model_names() {
  std::vector<std::string> names;
  for (const auto& item : registry()) names.push_back(item.first);
  return names;
}

namespace {

// The model section of `cfg` and the name of the class it selects, which must be registered.
std::pair<const core::Json*, std::string> model_section(const core::Json& cfg) {
  if (!cfg.is_object()) throw core::TypeError("config must be a mapping");
  const auto section = cfg.find("model");
  if (section == cfg.end()) core::throw_key_error("model");
  if (!section->is_object()) throw core::TypeError("model config must be a mapping");
  const auto name_it = section->find("name");
  std::string name =
      name_it == section->end() ? std::string(DEFAULT_MODEL) : core::to_text(*name_it);
  if (!registry().contains(name)) {
    throw core::ValueError("unknown model name: " + core::str_repr(name) +
                           " (registered: " + core::list_repr(model_names()) + ")");
  }
  return {&*section, std::move(name)};
}

// The section as the model is to be built from it: without its weight file when the
// weights come from elsewhere (the architecture stays the same), and for a checkpoint's
// baseline with the DETR-only keys, which it never reads, at their defaults.
core::Json section_to_build(const core::Json& section, const std::string& name,
                            const BuildOptions& options) {
  core::Json out = section;
  if (!options.pretrained_weights && core::truth(section.value("pretrained", core::Json()))) {
    out["pretrained"] = false;
  }
  if (options.from_checkpoint && name == "tavrin_centernet" && out.is_object()) {
    const core::Json& defaults = config::DEFAULTS["model"];
    for (const std::string& key : DETR_ONLY_KEYS) {
      if (out.contains(key) && defaults.contains(key)) out[key] = defaults[key];
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<Detector> build_model(const LabelSpace& labelspace, const core::Json& cfg,
                                      const BuildOptions& options) {
  const auto [section, name] = model_section(cfg);
  return registry().at(name)(labelspace, section_to_build(*section, name, options));
}

void check_model_config(const LabelSpace& labelspace, const core::Json& cfg,
                        const BuildOptions& options) {
  const auto [section, name] = model_section(cfg);
  const core::Json to_build = section_to_build(*section, name, options);
  if (name == "tavrin_detr") {
    TavrinDETRImpl::check_config(labelspace, to_build);
  } else if (name == "tavrin_centernet") {
    TavrinCenterNetImpl::check_config(labelspace, to_build);
  } else {
    return;
  }
  // The weight file must fit the backbone: the backbone alone is built to load it, and the
  // global generator that its initialisation draws from is left as it was.
  const BackboneConfig backbone = backbone_config(to_build);
  if (!backbone.options.pretrained) return;
  at::Generator generator = at::detail::getDefaultCPUGenerator();
  const at::Tensor state = generator.get_state();
  try {
    TimmBackbone(backbone.name, backbone.options);
  } catch (...) {
    generator.set_state(state);
    throw;
  }
  generator.set_state(state);
}

double default_lr_backbone_mult(const core::Json& cfg_model) {
  const auto it = cfg_model.find("pretrained");
  return it != cfg_model.end() && core::truth(*it) ? ParamGroupOptions{}.lr_backbone_mult : 1.0;
}

}  // namespace quoril_tavrin::models
