#include "quoril_tavrin/data/transforms.hpp"

// The line record is a plain aggregate; the transforms that fill it live here as
// they are added.
