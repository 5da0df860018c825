# Reference numbers for test_tensor_smooths.py from R's mgcv (1.8-41):
#   Rscript tensor_smooths_mgcv.R   (run in this directory; writes tensor_smooths_mgcv.csv)
library(mgcv)
d <- read.csv("tensor_smooths.csv")
g <- expand.grid(x = c(0.1, 0.3, 0.5, 0.7, 0.9), z = c(0.15, 0.4, 0.6, 0.85))
out <- NULL
add <- function(model, key, value) {
  out <<- rbind(out, data.frame(model = model, key = key, index = seq_along(value) - 1,
                                value = sprintf("%.15g", value)))
}
term_edf <- function(fit) sapply(fit$smooth, function(s) sum(fit$edf[s$first.para:s$last.para]))
for (model in c("te", "ti")) {
  fit <- if (model == "te") {
    gam(y_te ~ te(x, z, bs = "cr", k = c(5, 5)), data = d, method = "REML")
  } else {
    gam(y_ti ~ ti(x) + ti(z) + ti(x, z), data = d, method = "REML")
  }
  p <- predict(fit, g, se.fit = TRUE)
  add(model, "edf_total", sum(fit$edf))
  add(model, "edf_term", term_edf(fit))
  add(model, "scale", fit$sig2)
  add(model, "sd_y", sd(fit$y))
  add(model, "pred", p$fit)
  add(model, "se", p$se.fit)
}
add("grid", "x", g$x)
add("grid", "z", g$z)
write.csv(out, "tensor_smooths_mgcv.csv", row.names = FALSE, quote = FALSE)
