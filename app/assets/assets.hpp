// The window page compiled into the program: its built files as a constant table of Brotli
// streams keyed by URL path, offered to the shell as its asset provider.
#pragma once

#include <memory>

#include "app/assets/page_table.hpp"
#include "shell/assets.hpp"

namespace dira::app {

// The provider over the table built into this program. Nothing is decoded until a key is asked
// for, and each request decodes afresh.
std::unique_ptr<shell::AssetProvider> embedded_assets();

// The same provider over any table of that shape.
std::unique_ptr<shell::AssetProvider> page_assets(const page_table::Table& table);

}  // namespace dira::app
