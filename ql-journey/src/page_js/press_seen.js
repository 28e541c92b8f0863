// Run on the aim's answer after the press was sent: "down", "other" and what got it, "none"
// (surely not arrived: the watch runs before anything of the page), or "unverified" (a frame
// of another origin, or a watch set only now, after listeners of the page that may stop it).
