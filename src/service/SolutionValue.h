#pragma once

// The four values of a solution that the solver keeps.
enum class SolutionValue { RaCenter, DecCenter, Orientation, PixelScale };
