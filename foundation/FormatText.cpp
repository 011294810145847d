// printf-style wide formatter. Placeholder until the formatter lands.
#include <cstdarg>
#include "foundation/WideText.h"
