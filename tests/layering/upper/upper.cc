// Fixture of the layering test: includes a header of a library it does not link, and an
// outside library's header that only its wrapper may include.
#include "lower/lower.h"

#include <curl/curl.h>
