// The page action's parts: where a page's template lies, the tag handler of the page producer and the
// tags it renders itself (Refresh, Date, Time).
#pragma once

#include <optional>
#include <string>

#include "rtl/ansistring.h"
#include "rtl/stringlist.h"
#include "web/pageproducer.h"

// The file (a file-system path) of the template that a page's first query item names under the site
// folder; none when it is missing, holds a NUL or, once "." and ".." and symbolic links are resolved, lies
// outside the site folder.
std::optional<std::string> SiteTemplateFile(const rtl::AnsiString& site_folder, const rtl::AnsiString& item);

// The template with every tag replaced; throws when the file cannot be read or a tag fails.
rtl::AnsiString RenderPageTemplate(const std::string& file, bool& page_repoll);

// The replacement of one tag. page_repoll is the render's own: a live-value tag sets it when it made a
// passport join the polling.
void PageProducer1HTMLTag(web::TTag tag, const rtl::AnsiString& tag_string, const rtl::TStringList& params,
                          rtl::AnsiString& replace_text, bool& page_repoll);

// "<meta http-equiv=REFRESH CONTENT='N'>" for the tag's Content N; throws when Content is no integer.
rtl::AnsiString RenderRefresh(const rtl::TStringList& params);
