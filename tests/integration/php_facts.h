#pragma once

// PHP code that prints facts as "label => value" lines, and the reader of such lines.

#include <map>
#include <string>

namespace harness {

// PHP functions that print a phpinfo()-style page (HTML or text, whatever the SAPI prints)
// as "label => value" lines: quorix_fact_lines($page) a captured page, quorix_info_lines()
// the module's phpinfo() section, the settings table included ("key => local => master").
inline constexpr const char* kPrintModuleInfo = R"PHP(
function quorix_fact_lines($page) {
    $page = preg_replace(['#</t[dh]>\s*<t[dh][^>]*>#', '#<tr[^>]*>#'], [' => ', "\n"], $page);
    foreach (explode("\n", html_entity_decode(strip_tags($page))) as $line) {
        $line = trim(preg_replace('/\s+/', ' ', $line));
        if (strpos($line, ' => ') !== false) echo $line, "\n";
    }
}
function quorix_info_lines() {
    ob_start();
    (new ReflectionExtension('Quorix'))->info();
    quorix_fact_lines(ob_get_clean());
}
)PHP";

// The "label => value" lines of `output`, first occurrence of each label; lines of three
// columns keep "value => value".
std::map<std::string, std::string> fact_lines(const std::string& output);

}  // namespace harness
