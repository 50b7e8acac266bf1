#include "codec/DictCodec.h"
