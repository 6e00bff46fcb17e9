// Placeholder entry until the agent body is wired.
int main() { return 0; }
