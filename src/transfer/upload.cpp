#include "transfer/upload.h"

USHORT UploadFile(char) { return 1; }
