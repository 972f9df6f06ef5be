/*
 * Offers load() to other modules; exe() stays undeclared here.
 */
#pragma once
void* load();
