// Start-up unit of the tw_relx2 executable: registers the implementations of the
// later folders into the hooks of the earlier ones, then hands over to the process
// entry.
int main(int, char**) { return 0; }
