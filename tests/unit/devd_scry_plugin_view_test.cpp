// `quorix-devd scry` shows what plugins stored: one table per plugin and key, the rows of every
// report of the request together.
#include <gtest/gtest.h>

#include "devd/devd_decode.h"
#include "devd/devd_scry_plugin_view.h"
#include "devd/devd_scry_view.h"
#include "scry.pb.h"

namespace {

namespace pb = korva::protobuf;

// Builds a Scry storage message for one plugin namespace, with one entry per key and its rows as
// JSON text. It converts the message with protoToJson, the form a recorded payload takes.
nlohmann::json storage(const std::string& pluginNamespace,
                       const std::vector<std::pair<std::string, std::vector<std::string>>>& entries) {
    pb::Scry::Storage message;
    message.set_access_token("token");
    message.set_plugin_namespace(pluginNamespace);
    for (const auto& [key, rows] : entries) {
        auto& entry = *message.add_entries();
        entry.set_key(key);
        for (const auto& row : rows)
            entry.add_rows(row);
    }
    return Devd::protoToJson(message);
}

TEST(DevdScryPluginView, OneTablePerPluginAndKeyWithTheRowsOfEveryReport) {
    Devd::PluginStorageView view;
    view.add(storage("wordpress",
                     {{"hooks", {R"({"hook":"init","calls":1})", R"({"hook":"wp_head","ms":0.5})"}}}));
    view.add(storage("logger", {{"messages", {R"({"level":"error","message":"disk\nfull"})"}}}));
    view.add(
        storage("wordpress", {{"hooks", {R"({"hook":"init","calls":2})"}}, {"template", {R"("page.php")"}}}));
    // Reports with the same plugin and key merge into one table, and tables are ordered by first
    // appearance. Columns are the union of row keys in first-seen order, and absent cells are
    // blank, with trailing empty cells dropped. Newlines become spaces, and a non-object row fills
    // a single value column shown without JSON quotes.
    EXPECT_EQ(view.render(), R"(== Plugin storage
  [wordpress] hooks (3 rows)
    hook    | calls | ms
    ------- | ----- | ---
    init    | 1
    wp_head |       | 0.5
    init    | 2
  [logger] messages (1 row)
    level | message
    ----- | ---------
    error | disk full
  [wordpress] template (1 row)
    value
    --------
    page.php
)");
}

TEST(DevdScryPluginView, RowsOfAnyShapeAreShownAndLongCellsCut) {
    Devd::PluginStorageView view;
    view.add(storage("mixed", {{"rows", {"[1,2]", "null", "not json", R"({"text":"0123456789abcdef"})"}}}));
    // With a limit of 12, a cut cell keeps 9 characters plus three dots. Text that is not JSON,
    // arrays and null all go into the value column.
    EXPECT_EQ(view.render(12), R"(== Plugin storage
  [mixed] rows (4 rows)
    value    | text
    -------- | ------------
    [1,2]
    null
    not json
             | 012345678...
)");
    // A view with nothing added renders to an empty string.
    EXPECT_EQ(Devd::PluginStorageView().render(), "");
}

TEST(DevdScryPluginView, IsPartOfTheRequestView) {
    const std::vector<nlohmann::json> records = {
        {{"type", "SCRY_STORAGE"}, {"request_id", 3u}, {"payload", storage("p", {{"k", {R"({"a":1})"}}})}},
        {{"type", "SCRY_STORAGE"}, {"request_id", 4u}, {"payload", storage("q", {{"k", {R"({"b":2})"}}})}},
    };
    // Only records of request 3 are rendered, so plugin q of request 4 stays out.
    const std::string view = Devd::renderScryRequest(records, 3);
    EXPECT_NE(view.find("== Plugin storage\n  [p] k (1 row)\n    a\n    -\n    1\n"), std::string::npos)
        << view;
    EXPECT_EQ(view.find("[q]"), std::string::npos) << view;
}

}  // namespace
