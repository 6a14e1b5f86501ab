#pragma once
// The retry marker: the prefix "retry<count>__" or "retry<count>_<time>__" that a
// refused document carries in its source folder. Only these functions know its shape.
#include <string>
#include <string_view>

namespace tarvel::core {

// The name without its first marker (letter case ignored); other names unchanged.
std::string clean_retry_marker(std::string_view name);
// "retry<count>__<name>", or "retry<count>_<timestamp>__<name>" with a non-empty
// timestamp. Only prepends: callers pass cleaned names.
std::string insert_retry_marker(std::string_view name, int count = 1,
                                std::string_view timestamp = {});
// The marker's count; 0 without a marker. Counts beyond the int range saturate.
int retry_count(std::string_view name);

}  // namespace tarvel::core
