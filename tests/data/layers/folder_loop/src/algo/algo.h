/*
 * An empty struct that Caller uses as its base.
 */
#pragma once
struct Algo {};
