#include "SolverDelegate.h"

void SolverDelegate::startServer() {}
