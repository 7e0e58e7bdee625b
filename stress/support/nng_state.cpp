// NNG's statistics tree, flattened to a line per object for a failed test's message.
#include "nng_state.hpp"

#include <nng/nng.h>

#include <string>

namespace stress {

namespace {

// Renders a snapshot of NNG's statistics as text: nng_state() walks the scopes directly under the
// root, and add_object() appends one line for each, with its name and the values worth showing.
// Scopes nested inside those are skipped.
void add_object(std::string& out, nng_stat* scope) {
    std::string line = nng_stat_name(scope);
    for (nng_stat* s = nng_stat_child(scope); s != nullptr; s = nng_stat_next(s)) {
        switch (nng_stat_type(s)) {
            case NNG_STAT_STRING:
                if (*nng_stat_string(s) != '\0') {
                    line += std::string(" ") + nng_stat_name(s) + "=" + nng_stat_string(s);
                }
                break;
            case NNG_STAT_SCOPE:
                break;
            default:
                // Zeros are left out to keep lines short: values 0 and 3 print only the second, as
                // name=3.
                if (nng_stat_value(s) != 0) {
                    line += std::string(" ") + nng_stat_name(s) + "=" +
                            std::to_string(nng_stat_value(s));
                }
                break;
        }
    }
    out += line + "\n";
}

}  // namespace

std::string nng_state() {
    nng_stat* root = nullptr;
    if (nng_stats_get(&root) != 0) {
        return {};
    }
    std::string out;
    for (nng_stat* s = nng_stat_child(root); s != nullptr; s = nng_stat_next(s)) {
        if (nng_stat_type(s) == NNG_STAT_SCOPE) {
            add_object(out, s);
        }
    }
    // The snapshot must outlive the loop, which reads names and strings from it; `out` holds its
    // own copies by now.
    nng_stats_free(root);
    return out;
}

}  // namespace stress
