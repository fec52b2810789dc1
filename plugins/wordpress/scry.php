<?php
// Scry plugin for WordPress: which actions and filters fired during the request, how often,
// how many callbacks each had and how long they took, and which templates rendered the page.
// One report at the end of the request: hooks by time spent in them, the template WordPress
// chose and every template file it loaded.

namespace Quorix\ScryPlugins\WordPress;

$plugin = new \ScryPlugin('wordpress', true);
$hooks = [];
$templates = [];
$chosen = null;

$count = function (string $type) use (&$hooks, &$chosen) {
    return function (array $call) use ($type, &$hooks, &$chosen) {
        $name = $call['functionArgs'][0] ?? null;
        if (!is_string($name)) return;
        $hook = &$hooks["$type $name"];
        $hook ??= ['hook' => $name, 'type' => $type, 'calls' => 0, 'callbacks' => 0, 'ms' => 0.0];
        $hook['calls']++;
        $registered = $GLOBALS['wp_filter'][$name] ?? null;
        if (is_object($registered) && isset($registered->callbacks)) {
            $hook['callbacks'] = array_sum(array_map('count', $registered->callbacks));
        }
        $hook['ms'] += $call['durationInclusive'] / 1000;
        if ($type === 'filter' && $name === 'template_include' && is_string($call['returnValue'])) {
            $chosen = $call['returnValue'];
        }
    };
};
foreach (['do_action' => 'action', 'do_action_ref_array' => 'action', 'apply_filters' => 'filter',
          'apply_filters_ref_array' => 'filter'] as $function => $type) {
    $plugin->traceFunction($function, null, $count($type));
}
$plugin->traceFunction('load_template', null, function (array $call) use (&$templates) {
    $templates[] = ['file' => $call['functionArgs'][0] ?? null, 'ms' => round($call['durationInclusive'] / 1000, 3)];
});
// WordPress runs its shutdown hook last: the report goes out with it.
$plugin->traceFunction('shutdown_action_hook', null, function (array $call, &$storage) use (&$hooks, &$templates, &$chosen) {
    usort($hooks, fn($a, $b) => $b['ms'] <=> $a['ms']);
    foreach ($hooks as $hook) {
        $hook['ms'] = round($hook['ms'], 3);
        $storage['hooks'][] = $hook;
    }
    if ($chosen !== null) $storage['template'][] = ['template' => $chosen];
    foreach ($templates as $template) $storage['templates'][] = $template;
});
