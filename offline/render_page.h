// One page of a rendered site: a site file served by one gateway, as the
// gateway serves it to a reader, written into its file in OUT.
#pragma once

#include <string>
#include <string_view>

#include "offline/layout.h"
#include "offline/offline.h"

// What rendering one page came to.
enum class PageOutcome {
    written,       // the page is in place
    not_document,  // the gateway answered with a status (not found, redirect)
    write_failed,  // the output could not be written (errno kept)
};

// Renders the site file rel through one gateway (named as page_gateways
// names it) into its file under the layout, with the site's settings. The
// first of a folder's index files (TESSALINE_INDEX) there is the folder's
// page, rendered as the gateway serves the folder.
PageOutcome render_page(const std::string &site, std::string_view rel, const std::string &gateway_file,
                        const RenderLayout &layout, const Settings &settings, int &error);
