/*
 * Keeps, for a fatal error raised while plugin code runs, the list of objects that still awaited
 * their destructor, so that their marks can be taken back after the bailout. watch() installs one
 * PageDestructors as the current watcher and clears its list. The error observer that minit()
 * registers then calls remember() on it. The sandbox puts the previous watcher back, then calls
 * restore() when the plugin code failed.
 */
#include "scry/scry_page_destructors.h"

#include "support/klogger.h"

namespace Scry {

namespace {

// The one instance told of fatal errors; while it is null, observe_error does nothing.
PageDestructors* watcher = nullptr;

}  // namespace

void PageDestructors::minit() {
    zend_observer_error_register(observe_error);
}

PageDestructors* PageDestructors::watch(PageDestructors* next) {
    PageDestructors* previous = watcher;
    watcher = next;
    if (next) next->pending_.clear();
    return previous;
}

void PageDestructors::observe_error(int type, zend_string*, uint32_t, zend_string*) {
    // The observer sees the error before the engine's handler marks the objects.
    if (watcher && (type & E_FATAL_ERRORS)) watcher->remember();
}

void PageDestructors::remember() {
    pending_.clear();
    const zend_objects_store& store = EG(objects_store);
    if (!store.object_buckets) return;
    for (uint32_t handle = 1; handle < store.top; ++handle) {
        zend_object* object = store.object_buckets[handle];
        if (IS_OBJ_VALID(object) && !(OBJ_FLAGS(object) & IS_OBJ_DESTRUCTOR_CALLED))
            pending_.emplace_back(handle, object);
    }
}

void PageDestructors::restore() {
    const zend_objects_store& store = EG(objects_store);
    size_t restored = 0;
    for (const auto& [handle, object] : pending_) {
        // An object freed since has left its slot (the bailout frees none, but be sure).
        if (!store.object_buckets || handle >= store.top || store.object_buckets[handle] != object) continue;
        // Only marks set after remember() are taken back: an object whose destructor had already
        // run before the error stays marked.
        if (!(OBJ_FLAGS(object) & IS_OBJ_DESTRUCTOR_CALLED)) continue;
        GC_DEL_FLAGS(object, IS_OBJ_DESTRUCTOR_CALLED);
        ++restored;
    }
    pending_.clear();
    if (restored > 0)
        KLOG(4, "{} objects keep their destructors after a fatal error of plugin code", restored);
}

}  // namespace Scry
