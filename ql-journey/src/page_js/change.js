function change() {
  this.dispatchEvent(new Event('change', { bubbles: true }));
}
