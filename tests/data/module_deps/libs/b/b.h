/*
 * Declares the function that libs/a calls across the library boundary.
 */
#pragma once
int b();
