// Keeps the base area non-empty until its first real unit lands.
