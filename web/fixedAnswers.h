// The answers of the front end that do not depend on a stream: the robots file, the
// icon, the style sheet and the cross-domain policy file, each one whole answer for
// sendResponse. The robots file, the icon and a style-sheet file are read once and
// kept for the life of the process in caches shared by every network thread under
// one lock; a robots or icon file that cannot be read (or is empty) is tried again
// on the next request, a style-sheet file is not. Any thread.
#pragma once

#include "base/utf8.h"

// robotstxtfile's bytes, or the built-in text that keeps every robot out.
utf8 robotsAnswer();
// faviconfile's bytes, or the built-in 16 x 16 icon, with faviconfilemimetype.
utf8 iconAnswer();
// admincssfile: "v2" the built-in light style sheet, "v1" the dark one, anything
// else a file (up to its first zero byte; the light one when it is missing or empty).
utf8 styleSheetAnswer();
// flashpolicyfile, read on every request up to its first zero byte; 404 without one.
utf8 crossdomainAnswer();
