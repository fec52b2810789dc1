<?php
// The module's phpinfo() section as text, then quorixinfo() against the daemon.
ob_start();
phpinfo(INFO_MODULES);
$page = ob_get_clean();
if (preg_match('#<h2><a name="module_quorix"[^>]*>Quorix</a></h2>(.*?)(<h2>|$)#s', $page, $section)) {
    $text = preg_replace(['#</t[dh]><t[dh][^>]*>#', '#<tr[^>]*>#', '#</tr>#'], [' | ', '', "\n"], $section[1]);
    echo html_entity_decode(trim(preg_replace("/\n\s*\n/", "\n", strip_tags($text)))), "\n\n";
}
echo "quorixinfo(QUORIX_INFO_ARRAY):\n";
print_r(quorixinfo(QUORIX_INFO_ARRAY));
