// IntermediateRequest is a plain value; this file gives the module its object file.
#include "outside/intermediate_request.h"
