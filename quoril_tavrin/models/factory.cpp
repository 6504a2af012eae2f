#include "quoril_tavrin/models/factory.hpp"

#include "quoril_tavrin/core/convert.hpp"
#include "quoril_tavrin/core/errors.hpp"
#include "quoril_tavrin/core/pytext.hpp"
#include "quoril_tavrin/models/centermodel.hpp"
#include "quoril_tavrin/models/tavrin_detr.hpp"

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

std::shared_ptr<Detector> build_model(const LabelSpace& labelspace, const core::Json& cfg) {
  if (!cfg.is_object()) throw core::TypeError("config must be a mapping");
  const auto section = cfg.find("model");
  if (section == cfg.end()) core::throw_key_error("model");
  if (!section->is_object()) throw core::TypeError("model config must be a mapping");
  const auto name_it = section->find("name");
  const std::string name =
      name_it == section->end() ? std::string(DEFAULT_MODEL) : core::to_text(*name_it);
  const auto& models = registry();
  const auto it = models.find(name);
  if (it == models.end()) {
    throw core::ValueError("unknown model name: " + core::str_repr(name) +
                           " (registered: " + core::list_repr(model_names()) + ")");
  }
  return it->second(labelspace, *section);
}

}  // namespace quoril_tavrin::models
