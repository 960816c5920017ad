/*
 * Declares noteCount, which also reaches whatever includes caller.h.
 */
#pragma once
int noteCount();
