// A Windows program that ends at once with exit code 1: published as a new updater in the
// self-update test under Wine, it never comes up, and the helper must roll it back.
int main() {
    return 1;
}
