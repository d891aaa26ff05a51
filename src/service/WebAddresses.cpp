/*
 * Defines each accessor declared in WebAddresses.h as a function that builds its QUrl once, on
 * first call, from a build-time macro, and returns a reference to it.
 */
#include "WebAddresses.h"

// NAME is pasted onto NOCTIPLEX_, so each use needs that macro defined as a string literal when
// compiling.
#define NOCTIPLEX_URL_CONSTANT(NAME)                                                                                   \
    const QUrl& NAME()                                                                                                 \
    {                                                                                                                  \
        static const QUrl url(QStringLiteral(NOCTIPLEX_##NAME));                                                       \
        return url;                                                                                                    \
    }

NOCTIPLEX_URL_CONSTANT(PRODUCT_PAGE_URL)
NOCTIPLEX_URL_CONSTANT(SOLVER_SUITE_URL)
NOCTIPLEX_URL_CONSTANT(SOLVER_SUITE_README_URL)
NOCTIPLEX_URL_CONSTANT(INDEX_SERVER_4100_URL)
NOCTIPLEX_URL_CONSTANT(INDEX_SERVER_4200_URL)
