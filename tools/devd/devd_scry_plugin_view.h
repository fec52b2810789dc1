#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// What Scry plugins stored during one request, for `quorix-devd scry`: the rows of every
// SCRY_STORAGE report, gathered per plugin namespace and key, shown as tables.
namespace Devd {

class PluginStorageView {
  public:
    // Takes the payload of one SCRY_STORAGE record.
    void add(const nlohmann::json& payload);
    // One table per namespace and key, in the order first reported; "" when nothing was stored.
    // Rows that are JSON objects give the columns (their keys, in the order first seen); other
    // rows fill one column "value". Cells are cut to `cellChars` characters.
    std::string render(std::size_t cellChars = 60) const;

  private:
    struct Table {
        std::string pluginNamespace;
        std::string key;
        // Objects keep their keys in the order the plugin wrote them.
        std::vector<nlohmann::ordered_json> rows;
    };

    std::vector<Table> tables_;
    std::map<std::pair<std::string, std::string>, std::size_t> index_;
};

}  // namespace Devd
