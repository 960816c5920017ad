/*
 * Declares findCount, which the nested inner folder reaches by including this header.
 */
#pragma once
int findCount();
