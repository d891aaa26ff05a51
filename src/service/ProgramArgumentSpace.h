#pragma once

#include <QtGlobal>

// How many bytes of arguments a program that the tool runner starts can take together on this
// machine, each argument counted with its terminating NUL and the pointer to it. Below what
// execve accepts, with room left for the program's path, its interpreter and its environment.
qsizetype programArgumentSpace();
