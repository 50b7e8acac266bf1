// STUB
#include "tools/VgmWriter.h"
