#pragma once
int s();
