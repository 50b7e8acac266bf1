#include "codec/RleCodec.h"
