/*
 * Declares ruleCount, letting code in the notes folder call into caller.
 */
#pragma once
int ruleCount();
