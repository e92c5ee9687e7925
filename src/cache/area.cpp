/*
 * Registers the cache area with shared registries: its object cache, a response-block reader, the
 * "prefetch" and "cache" URL commands, and the matching interface pages.
 */
#include "cache/area.h"

#include "cache/cache.h"
#include "cache/prefetch.h"
#include "proxy/pipeline.h"

void cache_area_register() {
    object_cache_register(&cache_object_cache());
    response_block_readers.Add(cache_response_block, cache_blocks_wanted, cache_parses_body);
    url_command_pages.Add("prefetch",
                          [](CONNECTION_T* conn, Filebuf*) { prefetch_queue_request(conn); });
    url_command_pages.Add("cache", [](CONNECTION_T* conn, Filebuf*) { cache_show(conn); });
    interface_pages.PageAdd("prefetch", interface_page_prefetch);
    interface_pages.PageAdd("cache", interface_page_cache);
}
