// The commit's test hook (commithooks.h).
#include "table/commithooks.h"

namespace commit_test {

void (*hook)(Point) = nullptr;

} // namespace commit_test
