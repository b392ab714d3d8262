// Fixture of the layering test: a header of a library that `upper` does not link.
#pragma once
