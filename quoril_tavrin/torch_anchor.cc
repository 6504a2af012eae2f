// Keeps the tensor library non-empty until its first module lands.
namespace quoril_tavrin::detail {
int torch_anchor() { return 0; }
}  // namespace quoril_tavrin::detail
