# Reference numbers for test_gamma_with_prior_weights: gamma_weighted.csv (a Gamma response with
# shape 3 and the weights 0.5, 1, 1.5, 2, 2.5 in turn) fitted by mgcv 1.8-41 with both links.
# Run from this folder: Rscript gamma_weighted_mgcv.R
suppressMessages(library(mgcv))
d <- read.csv("gamma_weighted.csv")
new <- data.frame(x0 = c(0.1, 0.4, 0.8), x1 = c(0.2, 0.5, 0.9))
num <- function(v) paste0("[", paste(sprintf("%.15g", v), collapse = ", "), "]")
out <- character(0)
for (link in c("log", "inverse")) {
  g <- gam(y ~ s(x0, bs = "cr", k = 10) + s(x1, bs = "cr", k = 6), data = d, family = Gamma(link = link),
           weights = w, method = "REML")
  stopifnot(g$outer.info$conv == "full convergence")
  pr <- predict(g, new, se.fit = TRUE)
  edf <- sapply(g$smooth, function(s) sum(g$edf[s$first.para:s$last.para]))
  out <- c(out, paste0('  "', link, '": {'),
           paste0('    "log_sp": ', num(log(g$sp)), ","),
           paste0('    "edf": ', num(edf), ","),
           paste0('    "fit": ', num(pr$fit), ","),
           paste0('    "se": ', num(pr$se.fit)),
           if (link == "log") "  }," else "  }")
}
writeLines(c("{", '  "new_x": [[0.1, 0.2], [0.4, 0.5], [0.8, 0.9]],', out, "}"), "gamma_weighted_mgcv.json")
