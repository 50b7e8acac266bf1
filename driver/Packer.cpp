// STUB
#include "driver/Packer.h"
