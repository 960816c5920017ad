/*
 * Declares log_line, which takes no arguments and hands back no status.
 */
#pragma once
void log_line();
